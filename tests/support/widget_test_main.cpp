// GoogleTest main for widget tests: a QApplication on the offscreen platform,
// created before any test so widgets can be built and driven. Built with
// JESTREL_TEST_SCREEN, the offscreen screen takes the size that file gives.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef JESTREL_TEST_SCREEN
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" JESTREL_TEST_SCREEN);
#else
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
