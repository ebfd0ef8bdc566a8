#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/social/connectors.h"
#include "jestrel/ui/panels/accounts_panel.h"
#include "tests/fakes/fake_server.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::ui {
namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;
using ::testing::StartsWith;
using testing::find_button;
using testing::wait_until;

class AccountsPanelTest : public testing::PanelTest<AccountsPanel> {
protected:
    SecretStore& secrets() { return *pipeline()->secrets(); }
    QLineEdit* field(const std::string& name) { return panel().field(name); }
    QString state(const std::string& platform) { return panel().state_line(platform)->text(); }
    void click(const QString& text) {
        QAbstractButton* button = find_button(&panel(), text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        button->click();
    }
    bool idle() { return wait_until([&] { return runner.running_tasks() == 0; }); }

    testing::TempDir user_home_;
    testing::ScopedEnv home_env_{"HOME", user_home_.path().c_str()};
};

TEST_F(AccountsPanelTest, FieldsAndChoicesStartFromTheStoreAndSettings) {
    save_settings({{"enabled_platforms", Json::array({"facebook"})}, {"ai_provider", "anthropic"}, {"punch_up", false}});
    secrets().set("FACEBOOK_PAGE_ID", "1234");
    secrets().set("GEMINI_API_KEY", "gm-key");
    const testing::ScopedEnv from_env("IMGBB_API_KEY", "imgbb-from-env");

    EXPECT_EQ(field("FACEBOOK_PAGE_ID")->text(), u"1234"_s);
    EXPECT_EQ(field("FACEBOOK_PAGE_ID")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field("FACEBOOK_PAGE_ID")->placeholderText(), u"saved"_s);
    EXPECT_EQ(field("FACEBOOK_PAGE_ACCESS_TOKEN")->placeholderText(), u"not set"_s);
    EXPECT_EQ(field("GEMINI_API_KEY")->placeholderText(), u"optional — saved"_s);
    EXPECT_EQ(field("OPENAI_API_KEY")->placeholderText(), u"optional — not required"_s);
    EXPECT_EQ(field("IMGBB_API_KEY")->text(), u"imgbb-from-env"_s);
    EXPECT_TRUE(panel().enabled_box("facebook")->isChecked());
    EXPECT_FALSE(panel().enabled_box("twitter")->isChecked());
    EXPECT_EQ(panel().brain_box()->currentText(), u"Anthropic (your key — optional)"_s);
    EXPECT_FALSE(panel().punch_up_box()->isChecked());
    for (const std::string& platform : PLATFORMS)
        EXPECT_EQ(state(platform), QString());

    save_settings({{"ai_provider", "gpt-9"}});
    panel_.reset();
    EXPECT_EQ(panel().brain_box()->currentData().toString(), u"auto"_s);
}

TEST_F(AccountsPanelTest, SaveStoresKeysAndChoicesAndEmptyFieldsRemoveSecrets) {
    secrets().set("OPENAI_API_KEY", "sk-old");
    const testing::ScopedEnv from_env("ELEVENLABS_API_KEY", "el-from-env");
    field("TWITTER_API_KEY")->setText(u"  tw-key  "_s);
    field("OPENAI_API_KEY")->clear();
    panel().enabled_box("twitter")->setChecked(true);
    panel().enabled_box("threads")->setChecked(true);
    panel().brain_box()->setCurrentIndex(panel().brain_box()->findData(u"offline"_s));
    panel().punch_up_box()->setChecked(false);

    click(u"Save credentials"_s);
    EXPECT_EQ(last_status(), u"Credentials saved. Enabled: twitter, threads"_s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(secrets().get("TWITTER_API_KEY"), "tw-key");
    EXPECT_FALSE(secrets().has("OPENAI_API_KEY"));
    EXPECT_EQ(field("OPENAI_API_KEY")->placeholderText(), u"not set"_s);
    EXPECT_EQ(field("TWITTER_API_KEY")->placeholderText(), u"saved"_s);
    const Settings stored = Settings::load();
    EXPECT_EQ(stored.get("enabled_platforms"), Json::array({"twitter", "threads"}));
    EXPECT_EQ(stored.get("ai_provider"), "offline");
    EXPECT_EQ(stored.get("punch_up"), false);
    EXPECT_EQ(pipeline()->settings()->get("enabled_platforms"), Json::array({"twitter", "threads"}));
    {
        // A key that came from the environment is now kept by the store itself.
        const testing::ScopedEnv gone("ELEVENLABS_API_KEY", nullptr);
        EXPECT_EQ(secrets().get("ELEVENLABS_API_KEY"), "el-from-env");
    }

    panel().enabled_box("twitter")->setChecked(false);
    panel().enabled_box("threads")->setChecked(false);
    click(u"Save credentials"_s);
    EXPECT_EQ(last_status(), u"Credentials saved. Enabled: none"_s);
    EXPECT_EQ(Settings::load().get("enabled_platforms"), Json::array());
}

TEST_F(AccountsPanelTest, TestsReportEachPlatformInItsStateLine) {
    testing::FakeService graph;
    graph.on("GET", "/v25.0/page-1", testing::Reply::json({{"id", "page-1"}, {"name", "Jestrel Page"}}));
    graph.on("GET", "/v25.0/ig-1", testing::Reply::json({{"id", "ig-1"}}));  // no user name
    const testing::ScopedServiceUrl graph_url(net::Service::Graph, graph);
    secrets().set("FACEBOOK_PAGE_ID", "page-1");
    secrets().set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
    secrets().set("INSTAGRAM_BUSINESS_ACCOUNT_ID", "ig-1");
    secrets().set("INSTAGRAM_ACCESS_TOKEN", "page-token");

    // Nothing checked: nothing to test.
    click(u"Test all enabled"_s);
    EXPECT_EQ(runner.running_tasks(), 0);

    // Checked on screen but never saved counts all the same.
    for (const char* platform : {"facebook", "instagram", "threads"})
        panel().enabled_box(platform)->setChecked(true);
    click(u"Test all enabled"_s);
    EXPECT_EQ(state("facebook"), u"Testing..."_s);
    ASSERT_TRUE(idle());
    EXPECT_EQ(state("facebook"), u"Connected as Jestrel Page"_s);
    EXPECT_EQ(state("instagram"), u"Connected"_s);
    EXPECT_THAT(state("threads").toStdString(), StartsWith("Failed: "));
    EXPECT_EQ(state("twitter"), QString());
    EXPECT_EQ(graph.requests_to("GET", "/v25.0/page-1").size(), 1u);
    // Only successes reach the status line.
    std::vector<QString> expected = {u"Facebook Page connected as Jestrel Page"_s, u"Instagram connected"_s};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, expected);

    // A refused token is the connector's failure, shown after "Failed: ".
    graph.on("GET", "/v25.0/page-1", testing::Reply::json({{"error", {{"message", "Invalid token"}}}}, 400));
    click(u"Test Facebook Page"_s);
    ASSERT_TRUE(idle());
    EXPECT_THAT(state("facebook").toStdString(), StartsWith("Failed: "));
    EXPECT_EQ(statuses.size(), 2u);
}

TEST_F(AccountsPanelTest, ImportReadsTheChosenFileAndOverwrites) {
    const fs::path keys = home() / "keys-import.env";
    testing::write_text(keys, "OPENAI_API_KEY=sk-first\nFACEBOOK_PAGE_ID=555\nUNRELATED=1\n");
    dialogs->file_answers = {qs(keys.string())};
    click(u"Import keys from file..."_s);
    ASSERT_EQ(dialogs->of_kind("open_file").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("open_file")[0].title, u"Choose a file with your API keys"_s);
    EXPECT_EQ(dialogs->of_kind("open_file")[0].text, u"Key files (*.env *.txt *.json);;All files (*)"_s);
    EXPECT_EQ(last_status(), u"Imported 2 key(s) from keys-import.env: OPENAI_API_KEY, FACEBOOK_PAGE_ID"_s);
    EXPECT_EQ(field("OPENAI_API_KEY")->text(), u"sk-first"_s);
    EXPECT_EQ(field("OPENAI_API_KEY")->placeholderText(), u"saved"_s);
    EXPECT_EQ(field("FACEBOOK_PAGE_ID")->text(), u"555"_s);
    EXPECT_EQ(changes, 1);

    // A second import replaces what the first stored.
    testing::write_text(keys, "OPENAI_API_KEY=sk-second\n");
    dialogs->file_answers = {qs(keys.string())};
    click(u"Import keys from file..."_s);
    EXPECT_EQ(secrets().get("OPENAI_API_KEY"), "sk-second");
    EXPECT_EQ(field("OPENAI_API_KEY")->text(), u"sk-second"_s);

    // Nothing recognised, or a cancelled dialog, changes nothing.
    const fs::path junk = home() / "notes.txt";
    testing::write_text(junk, "hello there\n");
    dialogs->file_answers = {qs(junk.string())};
    click(u"Import keys from file..."_s);
    EXPECT_EQ(last_status(), u"No recognised social keys in notes.txt."_s);
    const std::size_t before = statuses.size();
    click(u"Import keys from file..."_s);
    EXPECT_EQ(statuses.size(), before);
    EXPECT_EQ(changes, 2);
}

TEST_F(AccountsPanelTest, ScanStoresOnlyNewKeys) {
    secrets().set("OPENAI_API_KEY", "sk-mine");
    testing::write_text(home() / "keys.env", "OPENAI_API_KEY=sk-found\nGEMINI_API_KEY=gm-found\n");
    panel();
    click(u"Scan Documents for keys"_s);
    EXPECT_EQ(last_status(), u"Found and saved: GEMINI_API_KEY"_s);
    EXPECT_EQ(secrets().get("OPENAI_API_KEY"), "sk-mine");
    EXPECT_EQ(field("GEMINI_API_KEY")->text(), u"gm-found"_s);
    EXPECT_EQ(changes, 1);

    click(u"Scan Documents for keys"_s);
    EXPECT_EQ(last_status(), u"No new keys found in your Documents, Desktop or home folder."_s);
    EXPECT_EQ(changes, 1);
}

TEST_F(AccountsPanelTest, RefreshFollowsSignInsElsewhereSoSaveKeepsThem) {
    panel().enabled_box("facebook")->setChecked(true);  // unsaved choices survive a refresh
    // A Facebook sign-in on the Connectors tab stores the Page.
    secrets().set("FACEBOOK_PAGE_ID", "page-9");
    secrets().set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token-9");
    panel().refresh();
    EXPECT_EQ(field("FACEBOOK_PAGE_ID")->text(), u"page-9"_s);
    EXPECT_TRUE(panel().enabled_box("facebook")->isChecked());
    click(u"Save credentials"_s);
    EXPECT_EQ(secrets().get("FACEBOOK_PAGE_ACCESS_TOKEN"), "page-token-9");

    // A disconnect there erases them; saving here must not bring them back.
    secrets().set("FACEBOOK_PAGE_ID", std::nullopt);
    secrets().set("FACEBOOK_PAGE_ACCESS_TOKEN", std::nullopt);
    panel().refresh();
    EXPECT_EQ(field("FACEBOOK_PAGE_ACCESS_TOKEN")->text(), QString());
    click(u"Save credentials"_s);
    EXPECT_FALSE(secrets().has("FACEBOOK_PAGE_ACCESS_TOKEN"));
}

// Any background task that ends refreshes the tab: a key being typed stays as
// typed, the untouched fields follow the store, and a save makes the typed one
// the store's again.
TEST_F(AccountsPanelTest, RefreshKeepsWhatTheUserTypedButDidNotSave) {
    secrets().set("TWITTER_API_KEY", "stored-x");
    field("TWITTER_API_KEY")->clear();
    QTest::keyClicks(field("TWITTER_API_KEY"), u"typed-x"_s);
    secrets().set("THREADS_ACCESS_TOKEN", "from-a-sign-in");
    panel().refresh();
    EXPECT_EQ(field("TWITTER_API_KEY")->text(), u"typed-x"_s);
    EXPECT_EQ(field("THREADS_ACCESS_TOKEN")->text(), u"from-a-sign-in"_s);

    click(u"Save credentials"_s);
    EXPECT_EQ(secrets().get("TWITTER_API_KEY"), "typed-x");
    secrets().set("TWITTER_API_KEY", "rotated-elsewhere");
    panel().refresh();
    EXPECT_EQ(field("TWITTER_API_KEY")->text(), u"rotated-elsewhere"_s);
}

// Each network's controls sit inside its own box (so a screen reader names the
// network with them), the two columns are equally wide, and Tab finishes a
// whole column before the next.
TEST_F(AccountsPanelTest, EachNetworkIsOneBoxAndTabGoesDownEachColumn) {
    panel().resize(1100, 900);
    panel().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel()));
    std::vector<QGroupBox*> boxes;
    for (const std::string& platform : PLATFORMS) {
        auto* box = qobject_cast<QGroupBox*>(panel().enabled_box(platform)->parentWidget());
        ASSERT_NE(box, nullptr) << platform;
        EXPECT_EQ(box->title(), qs(platform_label(platform)));
        for (const CredentialField& entry : fields_for(PLATFORM_FIELDS, platform))
            EXPECT_EQ(field(entry.name)->parentWidget(), box) << entry.name;
        EXPECT_EQ(find_button(box, u"Test "_s + box->title())->parentWidget(), box);
        boxes.push_back(box);
    }
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0]->width(), boxes[1]->width());
    EXPECT_EQ(boxes[0]->x(), boxes[2]->x());

    // From the last control of the first box, Tab goes into the box below it.
    QWidget* last_of_first = find_button(boxes[0], u"Test "_s + boxes[0]->title());
    QWidget* next = last_of_first->nextInFocusChain();
    while (!(next->focusPolicy() & Qt::TabFocus) || !next->isVisible()) next = next->nextInFocusChain();
    EXPECT_TRUE(boxes[2]->isAncestorOf(next)) << next->metaObject()->className();
}

}  // namespace
}  // namespace jestrel::ui
