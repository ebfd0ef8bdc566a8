#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/secrets.h"
#include "jestrel/media/voice.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedServiceUrl;

constexpr const char* KEY = "xi-KEY-5f1e9a";

// A studio over a fresh JESTREL_HOME talking to a loopback ElevenLabs, with no key
// until a test sets one.
class VoiceTest : public testing::ServiceClientTest {
protected:
    VoiceTest() : ServiceClientTest(net::Service::ElevenLabs, "ELEVENLABS_API_KEY", nullptr) {}

    void use_key() { key_env.emplace("ELEVENLABS_API_KEY", KEY); }
    std::vector<fs::path> audio_files() const {
        std::vector<fs::path> files;
        if (fs::exists(app_paths().AUDIO_DIR))
            for (const auto& entry : fs::directory_iterator(app_paths().AUDIO_DIR)) files.push_back(entry.path());
        return files;
    }

    VoiceStudio studio{settings, secrets};
};

TEST_F(VoiceTest, WithoutAKeyNothingIsSent) {
    EXPECT_FALSE(studio.is_configured());
    for (const auto& call : {std::function<void()>([&] { studio.voices(); }),
                             std::function<void()>([&] { studio.speak("Hello there"); })}) {
        try {
            call();
            ADD_FAILURE() << "no failure without a key";
        } catch (const VoiceStudioError& e) {
            EXPECT_STREQ(e.what(), "ElevenLabs API key is not set");
        }
    }
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(audio_files().empty());
}

TEST_F(VoiceTest, SpeakSendsTheExactRequestAndWritesTheAudioBytesAsTheyCame) {
    use_key();
    EXPECT_TRUE(studio.is_configured());
    auto record = std::make_shared<Settings>();
    record->set("elevenlabs_voice_id", "voice-XYZ");
    settings->replace(record);
    const std::string audio = std::string("ID3\x04\x00\x00", 6) + std::string(1, '\xFF') + "\xFB\x90" + std::string(5000, '\0') + "end";
    fake.on("POST", "/v1/text-to-speech/.*", Reply::bytes(audio, "audio/mpeg"));

    const fs::path path = studio.speak("  Why did the kestrel\ttell jokes?  ", 7);

    EXPECT_EQ(path, app_paths().AUDIO_DIR / "jestrel-7-why-did-the-kestrel-tell-jokes.mp3");
    EXPECT_EQ(testing::read_text(path), audio);
    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.path, "/v1/text-to-speech/voice-XYZ");
    EXPECT_EQ(sent.header("xi-api-key"), KEY);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "audio/mpeg");
    EXPECT_EQ(sent.body,
              R"({"text":"  Why did the kestrel\ttell jokes?  ","model_id":"eleven_multilingual_v2",)"
              R"("voice_settings":{"stability":0.35,"similarity_boost":0.8,"style":0.6}})");

    // The same joke again replaces the file.
    fake.on("POST", "/v1/text-to-speech/.*", Reply::bytes("second take", "audio/mpeg"));
    EXPECT_EQ(studio.speak("  Why did the kestrel\ttell jokes?  ", 7), path);
    EXPECT_EQ(testing::read_text(path), "second take");
    EXPECT_EQ(audio_files().size(), 1u);
}

TEST_F(VoiceTest, FileNamesCarryTheIdAndTheAudioSlug) {
    use_key();
    fake.on("POST", "/v1/text-to-speech/.*", Reply::bytes("mp3", "audio/mpeg"));
    struct Case {
        std::string text;
        std::optional<long long> id;
        std::string name;
    };
    const Case cases[] = {
        {"?!... ---", std::nullopt, "jestrel-draft-jestrel.mp3"},
        {"Zero id", 0, "jestrel-draft-zero-id.mp3"},
        {"Caf\xC3\xA9 na\xC3\xAFve", 12, "jestrel-12-caf-na-ve.mp3"},        // accented letters separate
        {"\xE2\x84\xAA" "elvin \xC4\xB0stanbul", 3, "jestrel-3-kelvin-i-stanbul.mp3"},  // they lower-case to ASCII
        {"\xE6\x97\xA5\xE6\x9C\xAC", std::nullopt, "jestrel-draft-jestrel.mp3"},
        {std::string(38, 'a') + " bb cc", 5, "jestrel-5-" + std::string(38, 'a') + "-b.mp3"},
        {std::string(39, 'a') + " bb", 6, "jestrel-6-" + std::string(39, 'a') + "-.mp3"},  // cut after the strip
    };
    for (const Case& c : cases)
        EXPECT_EQ(studio.speak(c.text, c.id).filename().string(), c.name) << c.text;
}

TEST_F(VoiceTest, ARefusedRequestNamesTheStatusAndLeavesNoFile) {
    use_key();
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const std::string long_detail = R"({"detail":{"status":"voice_not_found","message":")" + std::string(300, 'v') + "\"}}";
    const Case cases[] = {
        {400, long_detail, "ElevenLabs error 400: " + long_detail.substr(0, 200)},
        {401, "", "ElevenLabs error 401: "},
        {500, "\xC3\xA9t\xC3\xA9", "ElevenLabs error 500: \xC3\xA9t\xC3\xA9"},
    };
    for (const Case& c : cases) {
        fake.on("POST", "/v1/text-to-speech/.*", Reply::text(c.status, c.body));
        try {
            studio.speak("A joke", 1);
            ADD_FAILURE() << c.status;
        } catch (const VoiceStudioError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(audio_files().empty());

    // Nothing listens: the client's own error, not wrapped, and still no file.
    ScopedServiceUrl gone(net::Service::ElevenLabs, testing::closed_url());
    EXPECT_THROW(studio.speak("A joke", 1), net::HttpError);
    EXPECT_TRUE(audio_files().empty());
}

TEST_F(VoiceTest, VoicesAreListedInOrderWithTheIdStandingInForAMissingName) {
    use_key();
    fake.on("GET", "/v1/voices",
            Reply::json({{"voices",
                          {{{"voice_id", "v1"}, {"name", "Rachel"}, {"category", "premade"}},
                           {{"voice_id", "v2"}},
                           {{"voice_id", "v3"}, {"name", nullptr}},
                           {{"voice_id", "v0"}, {"name", "Adam"}}}}}));
    const std::vector<VoiceEntry> expected = {{"v1", "Rachel"}, {"v2", "v2"}, {"v3", "v3"}, {"v0", "Adam"}};
    EXPECT_EQ(studio.voices(), expected);
    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("xi-api-key"), KEY);

    fake.on("GET", "/v1/voices", Reply::json(Json::object()));
    EXPECT_TRUE(studio.voices().empty());

    fake.on("GET", "/v1/voices", Reply::json({{"voices", {{{"name", "No id"}}}}}));
    EXPECT_THROW(studio.voices(), VoiceStudioError);

    fake.on("GET", "/v1/voices", Reply::text(200, "<html>maintenance</html>", "text/html"));
    try {
        studio.voices();
        ADD_FAILURE();
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::BadResponse);
    }

    fake.on("GET", "/v1/voices", Reply::json({{"detail", "invalid api key"}}, 401));
    try {
        studio.voices();
        ADD_FAILURE();
    } catch (const net::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_THAT(e.what(), HasSubstr("returned HTTP 401"));
    }
}

TEST_F(VoiceTest, EachRequestMayTakeNinetySeconds) {
    use_key();
    auto transport = std::make_shared<testing::ScriptedTransport>();
    transport->push_json({{"voices", Json::array()}});
    transport->push(net::HttpResponse{.status = 200, .body = "mp3"});
    VoiceStudio scripted(settings, secrets, transport);
    scripted.voices();
    scripted.speak("Hi");
    ASSERT_EQ(transport->request_count(), 2u);
    for (const net::HttpRequest& sent : transport->requests()) EXPECT_EQ(sent.timeout, std::chrono::seconds(90));
}

TEST_F(VoiceTest, TheKeyStaysOutOfMessagesAndTheLogWhenTheServiceEchoesIt) {
    use_key();
    const auto echo = [](const RecordedRequest& r) {
        return Reply::text(401, "invalid key " + r.header("xi-api-key") + " for " + r.body);
    };
    fake.on("*", ".*", echo);
    std::vector<std::string> messages;
    for (const auto& call : {std::function<void()>([&] { studio.voices(); }),
                             std::function<void()>([&] { studio.speak("Echo me", 2); })}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const JestrelError& e) {
            messages.emplace_back(e.what());
        }
    }
    EXPECT_THAT(messages.at(1), HasSubstr("ElevenLabs error 401: invalid key *** for"));
    messages.push_back(testing::read_text(home() / "test.log"));
    for (const std::string& text : messages) EXPECT_THAT(text, ::testing::Not(HasSubstr(KEY))) << text;
}

}  // namespace
}  // namespace jestrel
