// GoogleTest main for tests that draw text or decode images: Qt's font
// database needs a QGuiApplication, created here on the offscreen platform so
// that no display is touched.
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
