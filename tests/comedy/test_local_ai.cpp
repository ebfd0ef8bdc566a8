#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "jestrel/core/config.h"
#include "jestrel/comedy/local_ai.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

void save_setting(const std::string& key, const Json& value) {
    Settings settings = Settings::load();
    settings.set(key, value);
    settings.save();
}

// The message of the LocalAIError that `call` throws.
template <typename Call>
std::string local_ai_failure(Call&& call) {
    try {
        call();
    } catch (const LocalAIError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no LocalAIError";
    return {};
}

// True when something answers at the default local address (a real Ollama on the
// machine that runs the tests), which makes "offline" results meaningless.
bool default_address_answers() {
    testing::TempDir home;
    testing::ScopedEnv env("JESTREL_HOME", home.path().c_str());
    reset_app_paths_for_testing();
    const bool answers = local_ai_available();
    reset_app_paths_for_testing();
    return answers;
}

class LocalAITest : public testing::TempHomeTest {
protected:
    LocalAITest() { ollama.install_in_settings(); }
    testing::FakeOllama ollama;
};

TEST_F(LocalAITest, SendsExactlyModelPromptAndStreamAndReturnsTheTrimmedReply) {
    ollama.set_reply("\n  [\"Why did the \u2603 melt?\"]\u3000\n");
    EXPECT_EQ(generate_ai("Write one joke about sn\u00f8w."), "[\"Why did the \u2603 melt?\"]");

    const testing::RecordedRequest sent = ollama.service().only_request();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/generate");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_FALSE(sent.has_header("Authorization"));
    EXPECT_EQ(sent.body, "{\"model\":\"llama3.1\",\"prompt\":\"Write one joke about sn\u00f8w.\",\"stream\":false}");
}

TEST_F(LocalAITest, ModelComesFromTheArgumentElseTheSettingTrimmedElseLlama31) {
    struct Case {
        Json setting;
        std::optional<std::string> argument;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, "llama3.1"},
        {" \t ", std::nullopt, "llama3.1"},
        {nullptr, std::nullopt, "llama3.1"},
        {" mistral:7b \n", std::nullopt, "mistral:7b"},
        {"mistral", " phi3 ", "phi3"},
        {"mistral", "", "mistral"},
        {"mistral", "   ", "llama3.1"},
    };
    for (const Case& c : cases) {
        save_setting("ollama_model", c.setting);
        ollama.service().clear_requests();
        generate_ai("p", c.argument);
        EXPECT_EQ(ollama.service().only_request().json()["model"], c.sent)
            << "setting " << c.setting.dump() << ", argument " << c.argument.value_or("(none)");
    }
}

TEST_F(LocalAITest, ErrorStatusQuotesTheFirst240CharactersOfTheBody) {
    std::string long_body;
    for (int i = 0; i < 250; ++i) long_body += "\u00e9x";  // 500 characters, 750 bytes
    const std::string offline(OFFLINE_MESSAGE);
    const std::string origin = "POST 127.0.0.1:" + std::to_string(ollama.service().port()) + "/api/generate";
    struct Case {
        int status;
        std::string body, message;
    };
    const std::vector<Case> cases = {
        {404, long_body, offline + " (404: " + long_body.substr(0, 360) + ")"},
        {404, R"({"error":"model 'llama3.1' not found"})", offline + R"( (404: {"error":"model 'llama3.1' not found"}))"},
        {500, std::string("bad \xff byte"), offline + " (500: bad \xEF\xBF\xBD byte)"},
        {500, "", offline + " (500: " + origin + " returned HTTP 500)"},
    };
    for (const Case& c : cases) {
        ollama.service().on("POST", "/api/generate", Reply::text(c.status, c.body));
        EXPECT_EQ(local_ai_failure([] { generate_ai("p"); }), c.message);
    }
}

TEST_F(LocalAITest, RepliesWithoutUsableTextFailWithTheirOwnMessage) {
    const std::string unreadable = "The local AI engine returned an unreadable response.";
    const std::string empty = "The local AI engine returned an empty response.";
    const std::vector<std::pair<Reply, std::string>> cases = {
        {Reply::text(200, "<html>not json</html>"), unreadable},
        {Reply::text(200, ""), unreadable},
        {Reply::json({{"response", " \n\t "}, {"done", true}}), empty},
        {Reply::json({{"done", true}}), empty},
        {Reply::json({{"response", nullptr}}), empty},
        {Reply::json(Json::array({"a joke"})), empty},
    };
    for (const auto& [reply, message] : cases) {
        ollama.service().on("POST", "/api/generate", reply);
        EXPECT_EQ(local_ai_failure([] { generate_ai("p"); }), message) << reply.body;
    }
}

TEST_F(LocalAITest, UnreachableServerGivesTheOfflineMessageAlone) {
    save_setting("local_ai_url", testing::closed_url("/api/generate"));
    EXPECT_EQ(local_ai_failure([] { generate_ai("p"); }), OFFLINE_MESSAGE);

    // A time-out or any other transport failure reads the same (no need to wait 120 s).
    testing::ScriptedTransport http;
    http.push_error(net::HttpError(net::HttpError::Kind::Timeout, "timed out"));
    http.push_error(net::HttpError(net::HttpError::Kind::Transport, "TLS went wrong"));
    EXPECT_EQ(local_ai_failure([&] { generate_ai(http, "p"); }), OFFLINE_MESSAGE);
    EXPECT_EQ(local_ai_failure([&] { generate_ai(http, "p"); }), OFFLINE_MESSAGE);
    ASSERT_EQ(http.request_count(), 2u);
    EXPECT_EQ(http.requests()[0].timeout, LOCAL_AI_TIMEOUT);
    EXPECT_EQ(LOCAL_AI_TIMEOUT, 120s);
}

TEST_F(LocalAITest, AddressesOffThisMachineAreIgnoredForTheDefault) {
    // Another loopback address stands in for a LAN host: reachable, but not allowed.
    FakeService elsewhere("127.0.0.2");
    elsewhere.on("*", ".*", Reply::json({{"response", "leaked"}}));
    const std::string port = std::to_string(elsewhere.port());
    const bool real_ollama = default_address_answers();
    for (const std::string& url : {"http://127.0.0.2:" + port + "/api/generate",
                                   "http://localhost@127.0.0.2:" + port + "/api/generate",
                                   "http://127.0.0.1@127.0.0.2:" + port + "/api/generate",
                                   "https://localhost:" + port + "/api/generate"}) {
        save_setting("local_ai_url", url);
        EXPECT_EQ(local_ai_generate_url(), LOCAL_AI_GENERATE_URL) << url;
        if (!real_ollama) {
            EXPECT_EQ(local_ai_failure([] { generate_ai("p"); }), OFFLINE_MESSAGE) << url;
            EXPECT_FALSE(local_ai_available()) << url;
        }
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(ollama.service().request_count(), 0u);

    save_setting("local_ai_url", "http://localhost:" + std::to_string(ollama.service().port()) + "/api/generate");
    EXPECT_EQ(local_ai_generate_url(), "http://localhost:" + std::to_string(ollama.service().port()) + "/api/generate");
}

TEST_F(LocalAITest, ProbeAsksForTheModelListAndAnswersTrueOnlyBelow400) {
    EXPECT_TRUE(local_ai_available());
    const testing::RecordedRequest sent = ollama.service().only_request();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/api/tags");

    ollama.service().on("GET", "/api/tags", Reply::text(404, "404 page not found"));
    EXPECT_FALSE(local_ai_available());
    ollama.service().on("GET", "/api/tags", Reply::text(302, ""));
    EXPECT_TRUE(local_ai_available());

    save_setting("local_ai_url", testing::closed_url("/api/generate"));
    EXPECT_FALSE(local_ai_available());
}

TEST_F(LocalAITest, ProbeGivesUpOnAServerThatNeverAnswers) {
    ollama.service().on("GET", "/api/tags", Reply::hang());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(local_ai_available());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "probe of a silent server returned after " << elapsed.count() << " ms (limit "
              << LOCAL_AI_PROBE_TIMEOUT.count() << " ms)\n";
    EXPECT_EQ(ollama.service().request_count(), 1u);
}

}  // namespace
}  // namespace jestrel
