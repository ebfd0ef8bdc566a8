// Renders the window with each tab current, the terms dialog and the report
// dialog to PNG files, offscreen, over a temporary application folder holding a
// few sample jokes. For looking at the window, not for asserting.
//   jestrel-screenshots DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTemporaryDir>

#include "jestrel/core/config.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/main_window.h"
#include "jestrel/ui/panels/generate_panel.h"
#include "jestrel/ui/report_dialog.h"
#include "jestrel/ui/task_runner.h"
#include "jestrel/ui/terms_dialog.h"

namespace {

using namespace jestrel;

void settle(ui::MainWindow& window, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (window.runner().running_tasks() > 0 && timer.elapsed() < limit_ms);
    QApplication::processEvents();
}

bool save(QWidget& widget, const QDir& dir, const QString& name) {
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toUtf8().constData());
    return ok;
}

QString file_name(const QString& tab) { return tab.toLower().replace(QLatin1Char(' '), QLatin1Char('_')); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: jestrel-screenshots DIR\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    QTemporaryDir home;
    setenv("JESTREL_HOME", home.path().toLocal8Bit().constData(), 1);
    reset_app_paths_for_testing();
    {
        Settings settings = Settings::load();
        settings.set("ai_provider", "offline");
        settings.set("local_ai_url", "http://127.0.0.1:9/api/generate");  // nothing listens: the probe fails at once
        settings.set("enabled_platforms", Json::array({"twitter", "threads"}));
        settings.save();
    }
    auto pipeline = std::make_shared<JestrelPipeline>();
    for (const char* style : {"tech", "office", "pun"}) pipeline->generate_batch(style, 3);

    ui::MainWindow window(pipeline);
    // The default size (the offscreen screen is smaller than a desktop's), or
    // JESTREL_SCREENSHOT_SIZE ("1024x600") to look at a small screen; with
    // QT_SCALE_FACTOR=2, "960x540" is a doubled 1920 x 1080.
    QSize size(1180, 820);
    if (const QStringList wanted = qEnvironmentVariable("JESTREL_SCREENSHOT_SIZE").split(QLatin1Char('x'));
        wanted.size() == 2)
        size = QSize(wanted[0].toInt(), wanted[1].toInt());
    window.resize(size);
    window.show();
    window.generate_panel->generate();
    settle(window);

    bool ok = true;
    QTabWidget* tabs = window.tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        settle(window);
        ok &= save(window, out, QString::number(i + 1) + QLatin1Char('_') + file_name(tabs->tabText(i)));
    }

    ui::TermsDialog terms(home.path().toStdString() + "/.terms_accepted", std::string());
    terms.show();
    QApplication::processEvents();
    ok &= save(terms, out, QStringLiteral("terms_dialog"));

    ui::ReportIssueDialog report(&window, QString::fromStdString(pipeline->pending().front().joke_text));
    report.show();
    QApplication::processEvents();
    ok &= save(report, out, QStringLiteral("report_dialog"));
    return ok ? 0 : 1;
}
