#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QTableView>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/ui/panels/voice_panel.h"
#include "tests/fakes/fake_server.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::testing {
namespace {

using namespace Qt::StringLiterals;
using ::testing::HasSubstr;
using ui::VoicePanel;

const QString NOT_CONFIGURED =
    u"Voice recording needs ElevenLabs, which is a paid cloud service. Joke writing still works locally."_s;

// The Voice Studio over a loopback ElevenLabs that has no key until a test sets one.
class VoicePanelTest : public UiTest {
protected:
    VoicePanelTest() {
        panel = std::make_unique<VoicePanel>(
            pipeline(), &runner, [this](const QString& text) { statuses.push_back(text); }, [this] { ++changes; },
            seams);
        panel->resize(1100, 600);
    }

    void use_key() { key.emplace("ELEVENLABS_API_KEY", "xi-test-key"); }
    long long add(const std::string& text) {
        return *pipeline()->db().save_joke(JokeInput{text, "tech", "offline", std::nullopt},
                                           Json{{"total", 33}, {"approved", true}});
    }
    QString cell(int row, int column) const { return table_cell(panel->table(), row, column); }
    int row_of(long long id) const {
        for (int r = 0; r < table_rows(panel->table()); ++r)
            if (cell(r, 0).toLongLong() == id) return r;
        return -1;
    }
    void click(const QString& text) { find_button(panel.get(), text)->click(); }
    // Clicks and waits for the status line that ends the task.
    void click_and_wait(const QString& text, std::size_t lines) {
        const std::size_t before = statuses.size();
        click(text);
        EXPECT_TRUE(wait_until([&] { return statuses.size() >= before + lines; }));
    }
    std::string stored_voice() const { return Settings::load().get("elevenlabs_voice_id").get<std::string>(); }

    FakeService eleven;
    ScopedServiceUrl url{net::Service::ElevenLabs, eleven};
    std::optional<ScopedEnv> key;
    ui::TaskRunner runner;
    std::unique_ptr<VoicePanel> panel;
};

TEST_F(VoicePanelTest, UseThisVoiceStoresTheTypedIdOrTheLoadedVoicesId) {
    QComboBox* box = panel->voice_box();
    ASSERT_EQ(box->count(), 1);
    EXPECT_EQ(box->currentText(), ui::qs(pipeline()->settings()->get("elevenlabs_voice_id").get<std::string>()));

    box->lineEdit()->setText(u"  typed-voice-7  "_s);
    click(u"Use this voice"_s);
    EXPECT_EQ(stored_voice(), "typed-voice-7");
    EXPECT_EQ(pipeline()->settings()->get("elevenlabs_voice_id"), "typed-voice-7");  // reloaded
    EXPECT_EQ(statuses.back(), u"Voice set to typed-voice-7"_s);

    use_key();
    eleven.on("GET", "/v1/voices",
              Reply::json({{"voices", {{{"voice_id", "v-rachel"}, {"name", "Rachel"}},
                                       {{"voice_id", "typed-voice-7"}, {"name", "Mine"}}}}}));
    click_and_wait(u"Load my voices"_s, 1);
    EXPECT_EQ(statuses.back(), u"Loaded 2 ElevenLabs voices"_s);
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->itemText(1), u"Mine (typed-voice-7)"_s);
    // The account's first voice is chosen, not the stored one.
    EXPECT_EQ(box->currentText(), u"Rachel (v-rachel)"_s);
    click(u"Use this voice"_s);
    EXPECT_EQ(stored_voice(), "v-rachel");

    // An id typed over a loaded entry is what the user means, not the entry's id.
    box->lineEdit()->setText(u"other-id"_s);
    click(u"Use this voice"_s);
    EXPECT_EQ(stored_voice(), "other-id");

    // Blank is not a voice: refused, and the stored one stays.
    box->lineEdit()->setText(u"   "_s);
    click(u"Use this voice"_s);
    EXPECT_EQ(stored_voice(), "other-id");
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_TRUE(statuses.back().startsWith(u"Error: "_s));
}

TEST_F(VoicePanelTest, ServiceFailuresAreReportedAndChangeNothing) {
    click_and_wait(u"Load my voices"_s, 1);  // no key stored
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("warning")[0].text, u"ElevenLabs API key is not set"_s);
    EXPECT_EQ(statuses.back(), u"Error: ElevenLabs API key is not set"_s);
    EXPECT_EQ(panel->voice_box()->count(), 1);

    const long long id = add("A joke nobody will hear.");
    panel->refresh();
    click(u"Record this joke"_s);
    EXPECT_EQ(statuses.back(), u"Select a joke first"_s);

    panel->table()->view()->selectRow(row_of(id));
    click(u"Record this joke"_s);
    EXPECT_EQ(dialogs->of_kind("warning").back().text, NOT_CONFIGURED);
    EXPECT_EQ(statuses.back(), u"Error: "_s + NOT_CONFIGURED);

    use_key();
    // The service's answer is quoted, shown and never obeyed.
    eleven.on("POST", "/v1/text-to-speech/.*", Reply::text(401, "quota exceeded\x1b[2J\u202e"));
    click_and_wait(u"Record this joke"_s, 2);
    EXPECT_EQ(statuses[statuses.size() - 2], u"Recording audio..."_s);
    EXPECT_TRUE(statuses.back().startsWith(u"Error: "_s)) << statuses.back().toStdString();
    EXPECT_TRUE(statuses.back().contains(u"quota exceeded\\x1b[2J\\u202e"_s)) << statuses.back().toStdString();
    EXPECT_EQ(dialogs->of_kind("warning").size(), 3u);
    EXPECT_TRUE(dialogs->of_kind("warning").back().text.contains(u"quota exceeded\\x1b[2J\\u202e"_s));
    EXPECT_EQ(eleven.request_count(), 1u);  // only the refused recording reached the service
    EXPECT_FALSE(pipeline()->db().get_joke(id)->audio_path);
}

TEST_F(VoicePanelTest, RecordingShowsTheFileInTheRowAndOpensIt) {
    const long long silent = add("A joke without audio.");
    const long long spoken = add("Why did the kestrel tell jokes?");
    panel->refresh();
    ASSERT_EQ(table_rows(panel->table()), 2);
    EXPECT_EQ(cell(row_of(silent), 3), u"-"_s);
    EXPECT_EQ(cell(row_of(spoken), 1), u"33/40"_s);

    panel->table()->view()->selectRow(row_of(silent));
    click(u"Open audio"_s);
    EXPECT_EQ(statuses.back(), u"No audio for that joke yet"_s);
    EXPECT_TRUE(desktop->opened.empty());

    use_key();
    eleven.on("POST", "/v1/text-to-speech/.*", Reply::bytes("ID3 mp3 bytes", "audio/mpeg"));
    panel->table()->view()->selectRow(row_of(spoken));
    click_and_wait(u"Record this joke"_s, 2);
    const std::string path = *pipeline()->db().get_joke(spoken)->audio_path;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(statuses.back(), u"Audio saved: "_s + ui::qs(path));
    EXPECT_THAT(eleven.only_request().body, HasSubstr("Why did the kestrel tell jokes?"));
    EXPECT_EQ(cell(row_of(spoken), 3), ui::qs(path));  // reloaded, selection kept
    EXPECT_EQ(panel->selected_id(), spoken);
    EXPECT_EQ(changes, 0);

    click(u"Open audio"_s);
    ASSERT_EQ(desktop->opened.size(), 1u);
    EXPECT_EQ(desktop->opened[0], ui::qs(path));

    // No player to start: said, not claimed.
    desktop->has_viewer = false;
    click(u"Open audio"_s);
    EXPECT_TRUE(statuses.back().startsWith(u"Error: Could not open "_s)) << statuses.back().toStdString();
    EXPECT_EQ(dialogs->of_kind("warning").size(), 1u);
}

}  // namespace
}  // namespace jestrel::testing
