// Start-up of the desktop program: the terms gate, the splash and window, and
// the real `jestrel-ai` executable's self-test, --help, --version and the
// missing-display answer.
#include "jestrel/ui/startup.h"

#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSplashScreen>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/buildinfo.h"
#include "jestrel/core/config.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/main_window.h"
#include "jestrel/ui/terms_dialog.h"
#include "tests/support/temp_home.h"
#include "tests/ui/ui_support.h"

using namespace Qt::StringLiterals;

namespace jestrel {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeout_ms) QTest::qWait(10);
    return condition();
}

std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

bool folder_is_empty(const fs::path& folder) { return fs::is_empty(folder); }

enum class Answer { Agree, Exit, Escape, CloseControl };

// Stands in for the modal run of the dialog: shows it and answers as a user would.
struct ScriptedTerms {
    Answer answer = Answer::Agree;
    int shown = 0;

    ui::ShowTerms show() {
        return [this](ui::TermsDialog& dialog) {
            ++shown;
            dialog.show();
            switch (answer) {
            case Answer::Agree: dialog.agree_button()->click(); break;
            case Answer::Exit: dialog.exit_button()->click(); break;
            case Answer::Escape: QTest::keyClick(&dialog, Qt::Key_Escape); break;
            case Answer::CloseControl: dialog.close(); break;
            }
            EXPECT_FALSE(dialog.isVisible());
        };
    }
};

// ---- The terms gate ----

// The application folder does not exist yet, so any write would create it.
class TermsGateTest : public testing::TempHomeTest {
protected:
    TermsGateTest() { reset_app_paths_for_testing(); }

    fs::path app_dir() const { return home() / "app"; }
    fs::path document() const { return home() / "shipped" / "TERMS_OF_USE.md"; }
    ui::StartupFiles files() const {
        return {home() / "shipped" / "assets", document(), app_dir() / ".terms_accepted"};
    }
    bool gate(ScriptedTerms& terms) { return ui::run_terms_gate(terms.show(), files()); }

    std::string terms = "# Terms of Use\nBe kind.\n";

private:
    testing::ScopedEnv app_home_{"JESTREL_HOME", (home() / "app").c_str()};
    bool shipped_ = [this] {
        fs::create_directories(home() / "shipped");
        write_text(document(), terms);
        return true;
    }();
};

TEST_F(TermsGateTest, DialogShowsTheTermsWithExitAndAgree) {
    ui::TermsDialog dialog(app_dir() / ".terms_accepted", "fp");
    EXPECT_EQ(dialog.windowTitle(), u"Jestrel AI \u2014 Terms of Use"_s);
    EXPECT_EQ(dialog.size(), QSize(560, 460));
    EXPECT_EQ(dialog.heading()->text(), u"Before you continue"_s);
    EXPECT_EQ(dialog.heading()->styleSheet(), u"font-size: 16px; font-weight: bold;"_s);
    EXPECT_TRUE(dialog.body()->isReadOnly());
    EXPECT_EQ(dialog.body()->toPlainText().toStdString(), std::string(ui::TERMS_TEXT));
    EXPECT_TRUE(dialog.body()->toPlainText().contains(u"not a guarantee \u2014 you are responsible"_s));
    EXPECT_FALSE(dialog.accepted_terms);

    dialog.show();
    auto* exit = testing::find_button(&dialog, u"Exit"_s);
    auto* agree = qobject_cast<QPushButton*>(testing::find_button(&dialog, u"I Understand and Agree"_s));
    ASSERT_TRUE(exit && agree);
    EXPECT_TRUE(agree->isDefault());
    EXPECT_LT(exit->geometry().right(), agree->geometry().left());
    // The stretch puts both buttons at the right edge.
    EXPECT_GT(exit->geometry().left(), dialog.width() / 3);
    EXPECT_GT(agree->geometry().right(), dialog.width() - 40);
    // Enter in the read-only text presses the default button.
    QTest::keyClick(dialog.body(), Qt::Key_Return);
    EXPECT_TRUE(dialog.accepted_terms);
    EXPECT_EQ(read_text(app_dir() / ".terms_accepted"), "fp");
}

TEST_F(TermsGateTest, AgreeingRecordsTheFingerprintAndTheNextStartSkipsTheDialog) {
    ScriptedTerms user;
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 1);
    const std::string marker = read_text(app_dir() / ".terms_accepted");
    EXPECT_EQ(marker, sha256_hex(terms));
    EXPECT_EQ(marker.size(), 64u);
    EXPECT_EQ(marker, ui::terms_fingerprint(document()));

    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 1);

    // Whitespace around the recorded fingerprint (an editor's final newline) is no change.
    write_text(app_dir() / ".terms_accepted", "  " + marker + "\n");
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 1);

    // Any edit of the document asks again.
    write_text(document(), terms + " ");
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 2);
    EXPECT_EQ(read_text(app_dir() / ".terms_accepted"), sha256_hex(terms + " "));
}

TEST_F(TermsGateTest, DecliningInAnyWayWritesNothing) {
    for (Answer answer : {Answer::Exit, Answer::Escape, Answer::CloseControl}) {
        ScriptedTerms user{answer};
        EXPECT_FALSE(gate(user)) << int(answer);
        EXPECT_EQ(user.shown, 1);
        EXPECT_FALSE(fs::exists(app_dir())) << int(answer);
    }
}

TEST_F(TermsGateTest, StaleOrUnreadableMarkersAskAgain) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const fs::path marker = app_dir() / ".terms_accepted";
    const std::vector<Case> cases = {
        {"older fingerprint", [&] { write_text(marker, sha256_hex("# Terms of Use\nOld terms.\n")); }},
        {"empty marker", [&] { write_text(marker, ""); }},
        {"fingerprint in upper case", [&] { write_text(marker, QString::fromStdString(sha256_hex(terms)).toUpper().toStdString()); }},
    };
    for (const Case& c : cases) {
        fs::create_directories(app_dir());
        c.prepare();
        ScriptedTerms user{Answer::Exit};
        EXPECT_FALSE(gate(user)) << c.name;
        EXPECT_EQ(user.shown, 1) << c.name;
    }

    // A marker that cannot be read (here a folder) asks; agreeing then cannot
    // record anything, but holds for this run, and the next start asks again.
    fs::remove(marker);
    fs::create_directories(marker);
    ScriptedTerms user;
    EXPECT_TRUE(gate(user));
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 2);
    EXPECT_TRUE(fs::is_directory(marker));
}

TEST_F(TermsGateTest, MissingDocumentHasTheEmptyFingerprint) {
    fs::remove(document());
    EXPECT_EQ(ui::terms_fingerprint(document()), "");
    ScriptedTerms user;
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(read_text(app_dir() / ".terms_accepted"), "");
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 1);

    write_text(document(), terms);  // the document turns up: a change like any other
    EXPECT_TRUE(gate(user));
    EXPECT_EQ(user.shown, 2);
}

// ---- Start-up in-process: icon, gate, splash, window ----

class StartDesktopTest : public testing::UiTest {
protected:
    StartDesktopTest() {
        fs::create_directories(assets());
        write_text(document(), "# Terms\n");
    }
    ~StartDesktopTest() override { QApplication::setWindowIcon(QIcon()); }

    fs::path assets() const { return home() / "shipped" / "assets"; }
    fs::path document() const { return home() / "shipped" / "TERMS_OF_USE.md"; }

    ui::StartupOptions options(ScriptedTerms& user) {
        ui::StartupOptions o;
        o.files = {assets(), document(), home() / ".terms_accepted"};
        o.show_terms = user.show();
        o.make_pipeline = [this] {
            ++pipelines_built;
            return pipeline();
        };
        o.seams = seams;
        return o;
    }

    void save_image(const std::string& name, int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkBlue);
        ASSERT_TRUE(image.save(QString::fromStdString((assets() / name).string())));
    }

    int pipelines_built = 0;
};

TEST_F(StartDesktopTest, DecliningBuildsNothing) {
    // The folder UiTest prepared is set aside, to see that nothing at all is written.
    const fs::path untouched = home() / "untouched";
    testing::ScopedEnv elsewhere("JESTREL_HOME", untouched.c_str());
    reset_app_paths_for_testing();
    ScriptedTerms user{Answer::Exit};
    ui::StartupOptions o = options(user);
    o.files = ui::StartupFiles::standard();
    o.files.assets = assets();
    o.files.terms_document = document();
    o.make_pipeline = [this] {
        ++pipelines_built;
        return std::make_shared<JestrelPipeline>();
    };
    EXPECT_EQ(ui::start_desktop(o), nullptr);
    EXPECT_EQ(user.shown, 1);
    EXPECT_EQ(pipelines_built, 0);
    EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(StartDesktopTest, WithoutASplashTheWindowShowsAtOnce) {
    write_text(home() / "keys.env", "OPENAI_API_KEY=sk-from-key-file\n");
    ScriptedTerms user;
    const auto session = ui::start_desktop(options(user));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(user.shown, 1);
    EXPECT_EQ(pipelines_built, 1);
    EXPECT_EQ(session->splash, nullptr);
    EXPECT_TRUE(session->window->isVisible());
    EXPECT_TRUE(QApplication::windowIcon().isNull());  // no icon shipped here
    // Key files are picked up once the pipeline exists.
    EXPECT_EQ(pipeline()->secrets()->get("OPENAI_API_KEY"), "sk-from-key-file");
}

TEST_F(StartDesktopTest, WithASplashTheWindowFollowsAfterSplashMs) {
    save_image("splash.png", 1520, 400);
    save_image("icon_256.png", 256, 256);
    ScriptedTerms user;
    ui::start_desktop(options(user));  // agrees; the next start skips the dialog
    QElapsedTimer since_built;
    const auto session = ui::start_desktop(options(user));
    since_built.start();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(user.shown, 1);
    EXPECT_FALSE(QApplication::windowIcon().isNull());

    ASSERT_NE(session->splash, nullptr);
    EXPECT_TRUE(session->splash->isVisible());
    EXPECT_EQ(session->splash->pixmap().size(), QSize(ui::SPLASH_WIDTH, 200));
    EXPECT_FALSE(session->window->isVisible());

    EXPECT_TRUE(wait_until([&] { return session->window->isVisible(); }, 5000));
    EXPECT_GE(since_built.elapsed(), ui::SPLASH_MS - 100);  // timers may fire a little early
    EXPECT_TRUE(wait_until([&] { return !session->splash->isVisible(); }, 2000));
    EXPECT_TRUE(session->window->isVisible());
}

TEST_F(StartDesktopTest, ASplashThatDoesNotLoadCountsAsMissing) {
    write_text(assets() / "splash.png", "not a picture");
    ScriptedTerms user;
    const auto session = ui::start_desktop(options(user));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->splash, nullptr);
    EXPECT_TRUE(session->window->isVisible());
}

// ---- The real executable ----

struct ProcessRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class DesktopProcessTest : public ::testing::Test {
protected:
    DesktopProcessTest() {
        fs::create_directories(tmp());
        env.insert(u"JESTREL_HOME"_s, path_text(app_home()));
        env.insert(u"TMPDIR"_s, path_text(tmp()));
        env.insert(u"XDG_RUNTIME_DIR"_s, path_text(tmp()));
        // Leave the developer's keyring alone.
        env.insert(u"JESTREL_KEYRING_SERVICE"_s, u"JestrelAI-test-startup"_s);
        env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    }

    static QString path_text(const fs::path& path) { return QString::fromStdString(path.string()); }
    fs::path app_home() const { return dir.path() / "home"; }
    fs::path tmp() const { return dir.path() / "tmp"; }

    static fs::path binary() {
        const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
        const fs::path dir = bin_dir ? fs::path(bin_dir) : fs::read_symlink("/proc/self/exe").parent_path();
        return dir / "jestrel-ai";
    }

    ProcessRun run(const QStringList& args) {
        ProcessRun result;
        if (!fs::exists(binary())) {
            ADD_FAILURE() << "build jestrel-ai first: " << binary();
            return result;
        }
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(path_text(binary()), args);
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "jestrel-ai did not finish";
        }
        result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    void without_display() {
        for (const QString& name : {u"QT_QPA_PLATFORM"_s, u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s}) env.remove(name);
    }

    testing::TempDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

std::vector<std::string> keys_of(const Json& report) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    return keys;
}

TEST_F(DesktopProcessTest, SelfTestBuildsEverythingOffscreenAndReports) {
    without_display();  // the self-test picks the offscreen platform itself
    const ProcessRun run = this->run({u"--some-qt-option"_s, u"--selftest"_s});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"ok", "version", "frozen", "build", "assets_root",
                                                         "icon_found", "scheduled_times"}));
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["version"], "1.0.4");
    EXPECT_EQ(report["frozen"], false);  // run from the build tree
    EXPECT_TRUE(report["build"].get<std::string>().starts_with("source build "));
    EXPECT_EQ(report["assets_root"], buildinfo::PROJECT_ROOT().string());
    EXPECT_EQ(report["icon_found"], fs::exists(buildinfo::PROJECT_ROOT() / "assets" / "icon_256.png"));
    EXPECT_EQ(report["scheduled_times"], Json({"10:00", "14:00", "20:00"}));
    EXPECT_TRUE(run.out.starts_with("{\n  \"ok\": true,\n  \"version\""));

    EXPECT_EQ(Json::parse(read_text(tmp() / "jestrelai_selftest.json")), report);
    // The pipeline was built, but no terms question was asked or answered.
    EXPECT_TRUE(fs::exists(app_home() / "jokes.db"));
    EXPECT_FALSE(fs::exists(app_home() / ".terms_accepted"));
}

TEST_F(DesktopProcessTest, SelfTestFailureIsReportedAndFailsTheRun) {
    write_text(dir.path() / "not-a-folder", "");
    env.insert(u"JESTREL_HOME"_s, path_text(dir.path() / "not-a-folder"));
    const ProcessRun run = this->run({u"--selftest"_s});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(keys_of(report).back(), "error");
    EXPECT_FALSE(report.contains("scheduled_times"));
    EXPECT_TRUE(report["error"].get<std::string>().starts_with("filesystem_error: ")) << report["error"];
    EXPECT_EQ(Json::parse(read_text(tmp() / "jestrelai_selftest.json")), report);
}

// A platform named in the environment that cannot start here (xcb with no X
// server) would abort inside Qt: the report says why and the run fails.
TEST_F(DesktopProcessTest, SelfTestWithAPlatformThatCannotStartReportsIt) {
    without_display();
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    const ProcessRun run = this->run({u"--selftest"_s});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_THAT(report["error"].get<std::string>(), ::testing::HasSubstr("\"xcb\" needs a display"));
    EXPECT_EQ(Json::parse(read_text(tmp() / "jestrelai_selftest.json")), report);

    // The window itself says the same in one line instead of aborting.
    const ProcessRun window = this->run({});
    EXPECT_EQ(window.exit_code, 1);
    EXPECT_NE(window.err.find("\"xcb\" needs a display"), std::string::npos) << window.err;
}

TEST_F(DesktopProcessTest, SelfTestIgnoresATemporaryFolderItCannotWrite) {
    env.insert(u"TMPDIR"_s, path_text(dir.path() / "missing"));
    env.insert(u"XDG_RUNTIME_DIR"_s, path_text(tmp()));
    const ProcessRun run = this->run({u"--selftest"_s});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out)["ok"], true);
}

TEST_F(DesktopProcessTest, HelpAndVersionAnswerWithoutTouchingTheDisk) {
    without_display();  // they never need one
    const ProcessRun version = run({u"--version"_s});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("Jestrel AI 1.0.4 (source build ")) << version.out;
    EXPECT_TRUE(version.out.ends_with(")\n"));

    const ProcessRun help = run({u"--help"_s});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: jestrel-ai")) << help.out;
    for (const char* option : {"--selftest", "--help", "--version", "`jestrel`"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    EXPECT_EQ(version.err + help.err, "");
    EXPECT_FALSE(fs::exists(app_home()));
    EXPECT_TRUE(folder_is_empty(tmp()));
}

TEST_F(DesktopProcessTest, WithoutADisplayItSaysSoInOneLine) {
    without_display();
    const ProcessRun run = this->run({});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("no display"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("`jestrel` command line"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(app_home()));
}

}  // namespace
}  // namespace jestrel
