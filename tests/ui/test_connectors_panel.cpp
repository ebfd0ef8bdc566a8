#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/branding.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/ui/panels/connectors_panel.h"
#include "tests/fakes/fake_auth.h"
#include "tests/fakes/fake_server.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::ui {
namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::find_button;
using testing::wait_until;

class ConnectorsPanelTest : public testing::PanelTest<ConnectorsPanel> {
protected:
    SecretStore& secrets() { return *pipeline()->secrets(); }
    QString state(const std::string& platform) { return panel().state_line(platform)->text(); }

    // A platform box's button: every box has its own Connect, Test and Disconnect.
    QPushButton* button(const QString& text, const QString& box) {
        for (QPushButton* b : panel().findChildren<QPushButton*>())
            if (b->text() == text && b->accessibleDescription() == box) return b;
        return nullptr;
    }
    void click(const QString& text, const QString& box) {
        QPushButton* b = button(text, box);
        ASSERT_NE(b, nullptr) << text.toStdString() << " in " << box.toStdString();
        b->click();
    }
};

TEST_F(ConnectorsPanelTest, StateLinesFieldsAndBlockedTikTokFollowTheStore) {
    secrets().set("TWITTER_OAUTH_CLIENT_ID", "client-1");
    secrets().set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
    secrets().set("META_APP_ID", "app-1");
    secrets().set("META_APP_SECRET", "app-secret");

    EXPECT_EQ(state("twitter"), u"App details saved. Click Connect to sign in."_s);
    EXPECT_EQ(state("facebook"), u"Connected - token does not expire"_s);
    // Instagram needs its own token and account id, not just the Page's.
    EXPECT_EQ(state("instagram"), u"App details saved. Click Connect to sign in."_s);
    EXPECT_EQ(state("threads"), u"Not connected - add the app details above first."_s);
    EXPECT_EQ(state("tiktok"), u"Post by hand only - see above."_s);

    QLineEdit* client_id = panel().field("TWITTER_OAUTH_CLIENT_ID");
    EXPECT_EQ(client_id->echoMode(), QLineEdit::Password);
    EXPECT_EQ(client_id->text(), u"client-1"_s);
    EXPECT_EQ(client_id->placeholderText(), u"saved"_s);
    EXPECT_EQ(panel().field("THREADS_APP_ID")->placeholderText(), u"not set"_s);
    // The Meta fields appear once, in the Facebook box.
    int meta_fields = 0;
    for (QLineEdit* edit : panel().findChildren<QLineEdit*>())
        if (edit == panel().field("META_APP_ID")) ++meta_fields;
    EXPECT_EQ(meta_fields, 1);
    EXPECT_EQ(panel().redirect_field()->text(), qs(redirect_uri()));

    // TikTok: its reason in orange, a Connect that cannot be pressed, nothing else.
    QLabel* reason = nullptr;
    for (QLabel* label : panel().findChildren<QLabel*>())
        if (label->styleSheet().contains(qs(brand::WARN_ORANGE))) reason = label;
    ASSERT_NE(reason, nullptr);
    EXPECT_FALSE(reason->text().isEmpty());
    ASSERT_NE(button(u"Connect"_s, u"TikTok"_s), nullptr);
    EXPECT_FALSE(button(u"Connect"_s, u"TikTok"_s)->isEnabled());
    EXPECT_EQ(button(u"Test"_s, u"TikTok"_s), nullptr);
    EXPECT_EQ(button(u"Disconnect"_s, u"TikTok"_s), nullptr);
    EXPECT_NE(button(u"Disconnect"_s, u"Instagram"_s), nullptr);

    // Values stored elsewhere (the Accounts tab's import) show at the next refresh.
    secrets().set("THREADS_APP_ID", "threads-app");
    panel().refresh();
    EXPECT_EQ(panel().field("THREADS_APP_ID")->text(), u"threads-app"_s);

    // Clearing a needed field and saving erases it and the state falls back.
    client_id->clear();
    find_button(&panel(), u"Save connector settings"_s)->click();
    EXPECT_FALSE(secrets().has("TWITTER_OAUTH_CLIENT_ID"));
    EXPECT_EQ(client_id->placeholderText(), u"not set"_s);
    EXPECT_EQ(state("twitter"), u"Not connected - add the app details above first."_s);
    EXPECT_EQ(secrets().get("THREADS_APP_ID"), "threads-app");
    EXPECT_EQ(last_status(), u"Connector settings saved."_s);
    EXPECT_GE(changes, 1);
}

TEST_F(ConnectorsPanelTest, UnknownImageSettingsShowDefaultsAndSaveStoresWhatIsShown) {
    save_settings({{"image_mode", "sketch"},
                   {"image_model", "no-such-model"},
                   {"image_size", "8K"},
                   {"image_look", "oil"},
                   {"auto_image_on_approve", true}});
    EXPECT_EQ(panel().mode_box()->currentText(), u"AI image with your brand frame"_s);
    EXPECT_EQ(panel().model_box()->currentData().toString(), qs(DEFAULT_MODEL));
    EXPECT_EQ(panel().size_box()->currentText(), u"2K"_s);
    EXPECT_EQ(panel().look_box()->currentData().toString(), qs(DEFAULT_LOOK));
    EXPECT_TRUE(panel().auto_image_box()->isChecked());

    panel().size_box()->setCurrentIndex(panel().size_box()->findData(u"4K"_s));
    panel().auto_image_box()->setChecked(false);
    panel().save();
    const Settings stored = Settings::load();
    EXPECT_EQ(stored.get("image_mode"), "ai");
    EXPECT_EQ(stored.get("image_model"), std::string(DEFAULT_MODEL));
    EXPECT_EQ(stored.get("image_size"), "4K");
    EXPECT_EQ(stored.get("image_look"), std::string(DEFAULT_LOOK));
    EXPECT_EQ(stored.get("auto_image_on_approve"), false);
    EXPECT_EQ(pipeline()->settings()->get("image_size"), "4K");  // reloaded for everyone

    // A known stored value is selected as it is.
    ConnectorsPanel::_select(panel().mode_box(), u"off"_s, u"ai"_s);
    EXPECT_EQ(panel().mode_box()->currentText(), u"No image"_s);
}

// A switch edited by hand reads the way the pipeline reads it, and a save
// does not turn a hand-written "yes" into false.
TEST_F(ConnectorsPanelTest, HandEditedSwitchesReadAsThePipelineReadsThem) {
    const struct {
        Json stored;
        bool on;
    } cases[] = {{"yes", true}, {"on", true}, {1, true}, {"off", false}, {"no", false}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        save_settings({{"auto_image_on_approve", c.stored}});
        panel_.reset();
        EXPECT_EQ(panel().auto_image_box()->isChecked(), c.on);
        EXPECT_EQ(switch_on(pipeline()->settings()->get("auto_image_on_approve")), c.on);
        panel().save();
        EXPECT_EQ(Settings::load().get("auto_image_on_approve"), c.on);
    }
}

TEST_F(ConnectorsPanelTest, CopyPutsTheRedirectAddressOnTheClipboard) {
    find_button(&panel(), u"Copy"_s)->click();
    EXPECT_EQ(desktop->clipboard, qs(redirect_uri()));
    EXPECT_EQ(last_status(), u"Copied "_s + qs(redirect_uri()) + u" - paste it into your developer app settings."_s);
}

TEST_F(ConnectorsPanelTest, DisconnectAsksOnlyWhenConnectedAndNoKeepsTheTokens) {
    secrets().set("FACEBOOK_PAGE_ID", "1234");
    secrets().set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");

    dialogs->question_answers = {false};
    click(u"Disconnect"_s, u"Facebook Page"_s);
    ASSERT_EQ(dialogs->of_kind("question").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("question")[0].title, u"Jestrel AI"_s);
    EXPECT_EQ(dialogs->of_kind("question")[0].text,
              u"Disconnect Facebook Page?\n\nThis erases the stored tokens from your keyring. There is no undo - you "
              "would have to sign in again to post to it."_s);
    EXPECT_EQ(last_status(), u"Facebook Page left connected."_s);
    EXPECT_EQ(secrets().get("FACEBOOK_PAGE_ACCESS_TOKEN"), "page-token");

    dialogs->question_answers = {true};
    click(u"Disconnect"_s, u"Facebook Page"_s);
    EXPECT_FALSE(secrets().has("FACEBOOK_PAGE_ACCESS_TOKEN"));
    EXPECT_FALSE(secrets().has("FACEBOOK_PAGE_ID"));
    EXPECT_EQ(last_status(), u"Disconnected Facebook Page."_s);
    EXPECT_EQ(state("facebook"), u"Not connected - add the app details above first."_s);

    // Nothing to erase: no question, the same outcome.
    click(u"Disconnect"_s, u"Threads"_s);
    EXPECT_EQ(dialogs->of_kind("question").size(), 2u);
    EXPECT_EQ(last_status(), u"Disconnected Threads."_s);
}

// A sign-in through the real loopback listener: the "browser" is a script that
// waits for the test's go-ahead, then follows the provider's redirect with curl.
class ConnectorsSignInTest : public ConnectorsPanelTest {
protected:
    ConnectorsSignInTest()
        : port_text_(std::to_string(testing::closed_port())),
          port_env_("JESTREL_OAUTH_PORT", port_text_.c_str()),
          browser_env_("BROWSER", write_browser().c_str()) {}

    std::string write_browser() {
        const fs::path path = scripts_.path() / "browser.sh";
        testing::write_text(path, "#!/bin/sh\n(while [ ! -f '" + go_.string() +
                                      "' ]; do sleep 0.05; done; curl -s -L -o /dev/null \"$1\") "
                                      ">/dev/null 2>&1 &\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    void let_browser_go() { testing::write_text(go_, "go"); }

    testing::TempDir scripts_;
    fs::path go_ = scripts_.path() / "go";
    std::string port_text_;
    testing::ScopedEnv port_env_;
    testing::ScopedEnv browser_env_;
};

TEST_F(ConnectorsSignInTest, ConnectSignsInWithoutBlockingAndASecondSignInFindsThePortBusy) {
    testing::FakeXAuth x;
    x.registered_redirect_uri = redirect_uri();
    testing::FakeThreadsAuth threads;

    panel().field("TWITTER_OAUTH_CLIENT_ID")->setText(qs(x.client_id));
    click(u"Connect"_s, u"X / Twitter"_s);
    // The click returned while the sign-in waits for the browser.
    EXPECT_EQ(runner.running_tasks(), 1);
    EXPECT_EQ(secrets().get("TWITTER_OAUTH_CLIENT_ID"), x.client_id);  // saved before signing in
    EXPECT_EQ(state("twitter"), u"Opening your browser - authorize there, then come back."_s);
    EXPECT_FALSE(button(u"Connect"_s, u"X / Twitter"_s)->isEnabled());
    EXPECT_TRUE(button(u"Connect"_s, u"Threads"_s)->isEnabled());

    // Once the first sign-in holds the port, the second fails at once.
    ASSERT_TRUE(wait_until([&] { return port_in_use(std::stoi(port_text_)); }, std::chrono::seconds(10)));
    panel().field("THREADS_APP_ID")->setText(qs(threads.app_id));
    panel().field("THREADS_APP_SECRET")->setText(qs(threads.app_secret));
    click(u"Connect"_s, u"Threads"_s);
    EXPECT_TRUE(wait_until([&] { return state("threads").startsWith(u"Not connected - "_s); },
                           std::chrono::seconds(5)));
    EXPECT_THAT(state("threads").toStdString(), HasSubstr("Port " + port_text_ + " is already in use"));
    EXPECT_EQ(last_status(), u"Threads sign-in failed"_s);
    EXPECT_TRUE(button(u"Connect"_s, u"Threads"_s)->isEnabled());
    EXPECT_TRUE(dialogs->of_kind("warning").empty());
    // X is still waiting, and says so.
    EXPECT_EQ(state("twitter"), u"Opening your browser - authorize there, then come back."_s);
    EXPECT_FALSE(button(u"Connect"_s, u"X / Twitter"_s)->isEnabled());

    let_browser_go();
    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }));
    EXPECT_THAT(x.problems(), IsEmpty());
    EXPECT_EQ(secrets().get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
    EXPECT_THAT(state("twitter").toStdString(), StartsWith("Connected as @" + x.username));
    EXPECT_EQ(last_status(), u"X / Twitter: "_s + state("twitter"));
    EXPECT_TRUE(button(u"Connect"_s, u"X / Twitter"_s)->isEnabled());

    // The stored token passes the connector's own check against the stand-in.
    click(u"Test"_s, u"X / Twitter"_s);
    EXPECT_EQ(state("twitter"), u"Testing..."_s);
    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }));
    EXPECT_EQ(state("twitter"), u"Connected as "_s + qs(x.username));

    // Testing a platform without credentials reports the connector's error.
    click(u"Test"_s, u"Threads"_s);
    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }));
    EXPECT_THAT(state("threads").toStdString(), StartsWith("Failed: "));
}

// No browser can be started: under the state line a read-only field shows the
// address to paste, ready to select, for as long as the sign-in waits; opening it
// elsewhere (curl here, in a second process) completes the sign-in.
TEST_F(ConnectorsSignInTest, WithoutABrowserTheAddressToPasteShowsUnderTheStateLine) {
    const testing::ScopedEnv no_browser("BROWSER", (scripts_.path() / "no-such-browser").c_str());
    testing::FakeXAuth x;
    x.registered_redirect_uri = redirect_uri();
    QLineEdit* address = panel().address_field("twitter");
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->isHidden());

    panel().field("TWITTER_OAUTH_CLIENT_ID")->setText(qs(x.client_id));
    click(u"Connect"_s, u"X / Twitter"_s);
    ASSERT_TRUE(wait_until([&] { return !address->isHidden(); }, std::chrono::seconds(10)))
        << state("twitter").toStdString();
    EXPECT_EQ(state("twitter"), qs(std::string(NO_BROWSER_MESSAGE)));
    const QString url = address->text();
    EXPECT_TRUE(url.startsWith(qs(x.server().url("/i/oauth2/authorize?")))) << url.toStdString();
    EXPECT_TRUE(address->isReadOnly());
    EXPECT_EQ(address->cursorPosition(), 0);
    EXPECT_EQ(address->accessibleName(), u"X / Twitter sign-in address"_s);
    EXPECT_FALSE(button(u"Connect"_s, u"X / Twitter"_s)->isEnabled());

    const std::string fetch = "curl --silent --location --noproxy '*' --max-time 20 --output /dev/null '" +
                              url.toStdString() + "'";
    EXPECT_EQ(std::system(fetch.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }));
    EXPECT_THAT(x.problems(), IsEmpty());
    EXPECT_THAT(state("twitter").toStdString(), StartsWith("Connected as @" + x.username));
    EXPECT_TRUE(address->isHidden());
    EXPECT_TRUE(address->text().isEmpty());
    EXPECT_TRUE(button(u"Connect"_s, u"X / Twitter"_s)->isEnabled());
}

}  // namespace
}  // namespace jestrel::ui

namespace jestrel::ui {
namespace {

// Threads signs in on https; a browser that cannot reach the listener leaves the
// user with the address it ended on, which the field beside the sign-in address
// takes while the sign-in waits.
TEST_F(ConnectorsPanelTest, ThreadsSignInFinishesFromThePastedAddress) {
    const std::string port = std::to_string(testing::closed_port());
    const testing::ScopedEnv port_env("JESTREL_OAUTH_PORT", port.c_str());
    testing::TempDir scripts;
    const fs::path ended_on = scripts.path() / "ended-on.txt";
    const fs::path browser = scripts.path() / "browser.sh";
    // The consent page's redirect is noted, not followed: the listener is never reached.
    testing::write_text(browser, "#!/bin/sh\ncurl -s --noproxy '*' -o /dev/null -w '%{redirect_url}' \"$1\" > '" +
                                     ended_on.string() + ".part' && mv '" + ended_on.string() + ".part' '" +
                                     ended_on.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    const testing::ScopedEnv browser_env("BROWSER", browser.c_str());
    testing::FakeThreadsAuth threads;
    threads.registered_redirect_uri = "https://127.0.0.1:" + port + "/callback";

    EXPECT_FALSE(panel().paste_field("threads")->isVisibleTo(&panel()));
    EXPECT_EQ(panel().paste_field("twitter"), nullptr);
    panel().field("THREADS_APP_ID")->setText(qs(threads.app_id));
    panel().field("THREADS_APP_SECRET")->setText(qs(threads.app_secret));
    click(u"Connect"_s, u"Threads"_s);
    EXPECT_THAT(state("threads").toStdString(), HasSubstr("warn once that the connection to 127.0.0.1 is not private"));
    EXPECT_TRUE(panel().paste_field("threads")->isVisibleTo(&panel()));

    ASSERT_TRUE(wait_until([&] { return fs::exists(ended_on); }, std::chrono::seconds(20)));
    const std::string address = testing::read_text(ended_on);
    ASSERT_THAT(address, StartsWith(threads.registered_redirect_uri + "?code="));

    panel().paste_field("threads")->setText(u"https://example.com/?code=x"_s);
    panel().finish_button("threads")->click();
    EXPECT_THAT(state("threads").toStdString(), StartsWith("That is not the sign-in address"));

    panel().paste_field("threads")->setText(qs(address));
    panel().finish_button("threads")->click();
    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }, std::chrono::seconds(20)));
    EXPECT_THAT(threads.problems(), IsEmpty());
    EXPECT_THAT(state("threads").toStdString(), StartsWith("Connected as @" + threads.username));
    EXPECT_EQ(secrets().get("THREADS_ACCESS_TOKEN"), threads.long_token);
    EXPECT_FALSE(panel().paste_field("threads")->isVisibleTo(&panel()));
}

}  // namespace
}  // namespace jestrel::ui
