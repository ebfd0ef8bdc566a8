// The desktop entry. For now it opens the branded, empty main window.
#include <QApplication>
#include <QMainWindow>

#include "jestrel/branding.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(jestrel::brand::APP_NAME));
    QApplication::setOrganizationName(QString::fromUtf8(jestrel::brand::COMPANY));
    QApplication::setApplicationVersion(QString::fromUtf8(jestrel::brand::VERSION));

    QMainWindow window;
    window.setWindowTitle(QString::fromUtf8(jestrel::brand::WINDOW_TITLE));
    window.resize(1100, 760);
    window.show();
    return app.exec();
}
