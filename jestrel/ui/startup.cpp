#include "jestrel/ui/startup.h"

#include "jestrel/ui/qt_text.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <typeinfo>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QSplashScreen>
#include <QTimer>
#include <QWindow>

#include "jestrel/core/branding.h"
#include "jestrel/core/buildinfo.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/text.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/scheduler.h"
#include "jestrel/ui/main_window.h"
#include "jestrel/ui/terms_dialog.h"

using namespace Qt::StringLiterals;

namespace jestrel::ui {
namespace fs = std::filesystem;

namespace {

QString path_text(const fs::path& path) { return QString::fromStdString(path.string()); }

void name_application() {
    QApplication::setApplicationName(qs(brand::APP_NAME));
    QApplication::setApplicationVersion(qs(brand::VERSION));
    QApplication::setOrganizationName(qs(brand::COMPANY));
}

// Closes the splash once the window has been exposed, one event-loop turn later
// so that the window has painted itself first and the screen never goes blank
// between the two. Watching the expose event instead of waiting for it keeps
// the start-up free of nested event loops.
class SplashCloser : public QObject {
public:
    SplashCloser(QWindow* handle, QSplashScreen* splash) : QObject(handle), splash_(splash) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            close_soon(splash_);
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

    static void close_soon(QPointer<QSplashScreen> splash) {
        QTimer::singleShot(0, splash, [splash] {
            if (splash) splash->close();
        });
    }

private:
    QPointer<QSplashScreen> splash_;
};

// A window manager that never exposes the window (or maps it minimised) must
// not leave the splash on screen for good.
constexpr int SPLASH_LINGER_MS = 5000;

void show_window_then_close_splash(MainWindow& window, QSplashScreen& splash) {
    window.show();
    QWindow* handle = window.windowHandle();
    if (!handle || handle->isExposed()) {
        SplashCloser::close_soon(&splash);
        return;
    }
    handle->installEventFilter(new SplashCloser(handle, &splash));
    QTimer::singleShot(SPLASH_LINGER_MS, &splash, &QWidget::close);
}

void write_quietly(const fs::path& path, const std::string& text) {
    try {
        write_file_atomically(path, text);
    } catch (const std::exception&) {
        // The report on standard output is the one that counts.
    }
}

}  // namespace

// ---- Before the application exists ----

LaunchMode launch_mode(const std::vector<std::string>& args) {
    const auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    if (has("--selftest")) return LaunchMode::SelfTest;
    if (has("--help") || has("-h")) return LaunchMode::Help;
    if (has("--version")) return LaunchMode::Version;
    return LaunchMode::Window;
}

std::string help_text() {
    return "usage: jestrel-ai [-h] [--version] [--selftest]\n"
           "\n" +
           std::string(brand::WINDOW_TITLE) +
           " The desktop window: write, judge, illustrate and post jokes.\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --version             print the version and the build, then exit\n"
           "  --selftest            build the whole application off-screen, print a JSON report\n"
           "                        (also saved as jestrelai_selftest.json in the temporary\n"
           "                        folder) and exit with 0 when it works\n"
           "\n"
           "Without a desktop, use the `jestrel` command line.\n";
}

std::optional<std::string> platform_problem() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    const bool x11 = set("DISPLAY"), wayland = set("WAYLAND_DISPLAY");
    const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM").trimmed();
    if (chosen.isEmpty()) {
        if (x11 || wayland) return std::nullopt;
        return std::string("no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    // "xcb;offscreen" lists fallbacks, and "xcb:option" carries options: one
    // platform that can start is enough.
    for (const QString& entry : chosen.split(u';', Qt::SkipEmptyParts)) {
        const QString name = entry.section(u':', 0, 0).trimmed();
        if (name == u"xcb"_s) {
            if (x11) return std::nullopt;
        } else if (name.startsWith(u"wayland"_s)) {
            if (wayland) return std::nullopt;
        } else {
            return std::nullopt;  // offscreen, minimal, eglfs...: no desktop needed, or Qt's to judge
        }
    }
    return "the Qt platform \"" + chosen.toStdString() +
           "\" needs a display, and none is found (DISPLAY and WAYLAND_DISPLAY are not both set as it needs)";
#else
    return std::nullopt;
#endif
}

bool display_available() { return !platform_problem(); }

std::string no_display_message() {
    return "jestrel-ai: " + platform_problem().value_or("no display found") +
           "; on a machine without a desktop, use the `jestrel` command line instead";
}

// ---- The terms gate ----

StartupFiles StartupFiles::standard() {
    return {ASSETS_ROOT() / "assets", ASSETS_ROOT() / "TERMS_OF_USE.md", app_paths().APP_DIR / ".terms_accepted"};
}

std::string terms_fingerprint(const fs::path& document) {
    const auto bytes = read_file(document);
    if (!bytes) return {};
    return QCryptographicHash::hash(QByteArrayView(bytes->data(), qsizetype(bytes->size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

bool terms_already_accepted(const fs::path& marker, const std::string& fingerprint) {
    const auto content = read_file(marker, 1u << 16);
    if (!content) return false;
    return QString::fromUtf8(content->data(), qsizetype(content->size())).trimmed().toStdString() == fingerprint;
}

void exec_terms_dialog(TermsDialog& dialog) { dialog.exec(); }

bool run_terms_gate(const ShowTerms& show, const StartupFiles& files) {
    const std::string fingerprint = terms_fingerprint(files.terms_document);
    if (terms_already_accepted(files.terms_marker, fingerprint)) return true;
    TermsDialog dialog(files.terms_marker, fingerprint);
    show(dialog);
    return dialog.accepted_terms;
}

// ---- Start-up ----

DesktopSession::~DesktopSession() = default;

std::unique_ptr<DesktopSession> start_desktop(const StartupOptions& options) {
    const StartupFiles& files = options.files;
    const QPixmap icon(path_text(files.assets / "icon_256.png"));
    if (!icon.isNull()) QApplication::setWindowIcon(QIcon(icon));

    if (!run_terms_gate(options.show_terms, files)) return nullptr;

    auto session = std::make_unique<DesktopSession>();
    const QPixmap splash_image(path_text(files.assets / "splash.png"));
    if (!splash_image.isNull()) {
        session->splash = std::make_unique<QSplashScreen>(
            splash_image.scaledToWidth(SPLASH_WIDTH, Qt::SmoothTransformation));
        session->splash->show();
    }
    // One pass, so the splash is painted before the slow part begins.
    QCoreApplication::processEvents();

    std::shared_ptr<JestrelPipeline> pipeline =
        options.make_pipeline ? options.make_pipeline() : std::make_shared<JestrelPipeline>();
    // The window may show the desktop's unlock prompt for a locked keyring
    // (once); the command line never waits on one.
    pipeline->secrets()->set_unlock_prompt(true);
    try {
        pipeline->secrets()->autoload();
    } catch (const std::exception& e) {
        // Keys that could not be picked up can still be added on the Accounts tab.
        logging::warning("key file pick-up failed: %s", e.what());
    }
    session->window = std::make_unique<MainWindow>(pipeline, options.seams);
    session->window->read_engagement();

    if (!session->splash) {
        session->window->show();
    } else {
        QTimer::singleShot(options.splash_ms, session->window.get(),
                           [window = session->window.get(), splash = session->splash.get()] {
                               show_window_then_close_splash(*window, *splash);
                           });
    }
    return session;
}

int run_desktop(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    switch (launch_mode(args)) {
    case LaunchMode::SelfTest:
        return run_selftest(argc > 0 ? argv[0] : "jestrel-ai");
    case LaunchMode::Help:
        std::cout << help_text() << std::flush;
        return 0;
    case LaunchMode::Version:
        std::cout << buildinfo::version_line() << std::endl;
        return 0;
    case LaunchMode::Window:
        break;
    }
    if (!display_available()) {
        std::cerr << no_display_message() << std::endl;
        return 1;
    }

    QApplication app(argc, argv);
    name_application();
    std::unique_ptr<DesktopSession> session;
    try {
        session = start_desktop();
    } catch (const std::exception& e) {
        // Without this the process would end in std::terminate with no word to
        // the user, who started it from a menu and sees no terminal.
        session.reset();
        std::cerr << "jestrel-ai: " << e.what() << std::endl;
        QMessageBox::critical(nullptr, qs(brand::APP_NAME), QString::fromUtf8(e.what()));
        return 1;
    }
    if (!session) return 0;
    const int code = app.exec();
    if (!session->window->wait_for_background_work()) {
        // Work that publishes nothing (a batch waiting on a slow writer) is not
        // worth keeping an invisible process alive for: end here, without
        // running destructors under threads that are still busy.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
    return code;
}

// ---- Self-test ----

std::string describe_failure(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string kind = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // Template arguments may hold "::" too; the class name is what precedes them.
    const auto template_start = kind.find('<');
    const auto last_scope = kind.rfind("::", template_start);
    if (last_scope != std::string::npos) kind = kind.substr(last_scope + 2);
    return kind + ": " + e.what();
}

namespace {

// Prints the report, keeps a copy in the temporary folder, and gives the exit code.
int print_selftest_report(const Json& report) {
    const std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace);
    std::cout << text << std::endl;
    write_quietly(fs::path(QDir::tempPath().toStdString()) / "jestrelai_selftest.json", text);
    return report["ok"].get<bool>() ? 0 : 1;
}

}  // namespace

int run_selftest(const char* program) {
    // An empty value would make Qt pick the default platform, which needs a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    Json report;
    report["ok"] = false;
    report["version"] = std::string(brand::VERSION);
    report["frozen"] = buildinfo::installed_build();
    // A platform that cannot start aborts the process inside Qt: decided here,
    // the report still says why.
    if (const auto problem = platform_problem()) {
        report["error"] = "the window cannot start: " + *problem;
        return print_selftest_report(report);
    }
    try {
        report["build"] = buildinfo::describe();
        int qt_argc = 1;
        char* qt_argv[] = {const_cast<char*>(program), nullptr};
        QApplication app(qt_argc, qt_argv);
        QApplication::setApplicationName(qs(brand::APP_NAME));
        report["assets_root"] = ASSETS_ROOT().string();
        std::error_code ec;
        report["icon_found"] = fs::exists(ASSETS_ROOT() / "assets" / "icon_256.png", ec);

        auto pipeline = std::make_shared<JestrelPipeline>();
        pipeline->secrets()->autoload();
        MainWindow window(pipeline);
        {
            JestrelScheduler scheduler(pipeline);
            report["scheduled_times"] = scheduler.start();
            // Stops the timer; a job could not have started in this instant, and
            // none is waited for.
            scheduler.scheduler().shutdown();
        }
        window.close();
        QApplication::quit();
        window.wait_for_background_work();
        report["ok"] = true;
    } catch (const std::exception& e) {
        report["error"] = describe_failure(e);
    } catch (...) {
        report["error"] = "unknown: the self-test failed without a message";
    }

    return print_selftest_report(report);
}

}  // namespace jestrel::ui
