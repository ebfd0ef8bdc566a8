#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/ui/seams.h"

class QSplashScreen;

namespace jestrel {
class JestrelPipeline;
}

namespace jestrel::ui {

class MainWindow;
class TermsDialog;

inline constexpr int SPLASH_MS = 1600;
inline constexpr int SPLASH_WIDTH = 760;

// The desktop program's entry: everything `jestrel-ai` does between its
// arguments and its exit code.
int run_desktop(int argc, char** argv);

// ---- Decided before any QApplication exists ----

// What the arguments ask for. "--selftest" anywhere wins; "--help" and
// "--version" answer like the command line does; anything else starts the window
// (Qt reads its own options from the arguments).
enum class LaunchMode { Window, SelfTest, Help, Version };
LaunchMode launch_mode(const std::vector<std::string>& args);

std::string help_text();

// Why the Qt platform that would be chosen cannot start here, if it cannot
// (no display for xcb or Wayland). Creating the application object then would
// abort the process, so this is asked before.
std::optional<std::string> platform_problem();
// No platform_problem: the window can be created.
bool display_available();
std::string no_display_message();

// ---- The terms gate ----

// Where start-up reads its shipped files and keeps the terms marker.
struct StartupFiles {
    std::filesystem::path assets;          // icon_256.png, splash.png
    std::filesystem::path terms_document;  // TERMS_OF_USE.md
    std::filesystem::path terms_marker;    // .terms_accepted in the application folder

    // The shipped files under ASSETS_ROOT and the marker in APP_DIR.
    static StartupFiles standard();
};

// SHA-256 of the document's bytes as 64 lower-case hex digits; the empty text
// when the document does not exist or cannot be read.
std::string terms_fingerprint(const std::filesystem::path& document);

// True when the marker can be read and, trimmed, equals `fingerprint`.
bool terms_already_accepted(const std::filesystem::path& marker, const std::string& fingerprint);

// Shows the dialog and returns once it has closed. The program's own runs it
// modally; tests click its buttons instead.
using ShowTerms = std::function<void(TermsDialog&)>;
void exec_terms_dialog(TermsDialog& dialog);

// True when the user agreed now or before (to this very document). Reads only the
// marker and the document; writes the marker only when the user agrees.
bool run_terms_gate(const ShowTerms& show = exec_terms_dialog, const StartupFiles& files = StartupFiles::standard());

// ---- Start-up once the application object exists ----

struct StartupOptions {
    StartupFiles files = StartupFiles::standard();
    ShowTerms show_terms = exec_terms_dialog;
    // Builds the pipeline once the user has agreed; by default with its defaults.
    std::function<std::shared_ptr<JestrelPipeline>()> make_pipeline;
    Seams seams;
    int splash_ms = SPLASH_MS;
};

// What start-up leaves for the event loop. The splash, when there is one, is
// closed (not destroyed) once the window is on screen.
struct DesktopSession {
    std::unique_ptr<QSplashScreen> splash;
    std::unique_ptr<MainWindow> window;
    ~DesktopSession();
};

// Window icon, terms gate, splash, pipeline, key files, main window, and the
// window shown at once (no splash) or `splash_ms` later. Nothing when the user
// declined the terms: then nothing was built and nothing written.
std::unique_ptr<DesktopSession> start_desktop(const StartupOptions& options = {});

// ---- Self-test ----

// Builds the whole application off-screen, prints the JSON report and writes it
// to jestrelai_selftest.json in the temporary folder; 0 when it all worked.
int run_selftest(const char* program);

// A failure as the report shows it: the exception's class name (without its
// namespaces), a colon, a blank and its message.
std::string describe_failure(const std::exception& e);

}  // namespace jestrel::ui
