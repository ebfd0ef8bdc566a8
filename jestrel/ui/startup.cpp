#include "jestrel/ui/startup.h"

#include <QApplication>
#include <QMainWindow>

#include "jestrel/core/branding.h"

namespace jestrel::ui {

int run_desktop(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(brand::APP_NAME));
    QApplication::setOrganizationName(QString::fromUtf8(brand::COMPANY));
    QApplication::setApplicationVersion(QString::fromUtf8(brand::VERSION));

    QMainWindow window;
    window.setWindowTitle(QString::fromUtf8(brand::WINDOW_TITLE));
    window.resize(1100, 760);
    window.show();
    return app.exec();
}

}  // namespace jestrel::ui
