// What a model or a service answers is outside text: whatever it holds, the
// database, the terminal and the log receive only cleaned or escaped text.
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/cli/cli.h"
#include "jestrel/cli/terminal.h"
#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "jestrel/core/logging.h"
#include "tests/cli/cli_support.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using testing::CliRun;

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeService;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScopedServiceUrl;

// True when `text` holds anything a terminal would act on: a C0 control other
// than a line break, DEL, a C1 control or a direction control.
bool holds_raw_control(const std::string& text) {
    static const std::regex control("[\\x00-\\x09\\x0b-\\x1f\\x7f]|\\xc2[\\x80-\\x9f]|\\xe2\\x80[\\xaa-\\xae]|"
                                    "\\xe2\\x81[\\xa6-\\xa9]");
    return std::regex_search(text, control);
}

class OutsideTextTest : public testing::CliHomeTest {
protected:
    OutsideTextTest() { logging::configure_logging_to(home() / "test.log"); }
    ~OutsideTextTest() override { logging::reset_logging_for_testing(); }

    void save(const Json& changes) { testing::save_settings(changes); }

    std::vector<std::string> stored_texts() const {
        std::vector<std::string> texts;
        for (const JokeRow& row : JestrelDatabase().list_jokes()) texts.push_back(row.joke_text);
        return texts;
    }

    std::string log() const { return testing::read_text(home() / "test.log"); }

    ScopedEnv no_openai{"OPENAI_API_KEY", nullptr};
    ScopedEnv no_anthropic{"ANTHROPIC_API_KEY", nullptr};
};

// Characters may arrive split over several writes; only the program's own
// sequences, written raw, reach the terminal as they are.
TEST(ControlEscapingBufTest, EscapesAcrossSplitWritesAndPassesRawSequences) {
    std::ostringstream target;
    {
        cli::ControlEscapingBuf buffer(target.rdbuf());
        std::ostream out(&buffer);
        const std::string text = "caf\xc3\xa9 \xe2\x80\xae\x1b[2J\n\tend\xf0\x9f";
        for (char c : text) out << c;  // one byte at a time
        buffer.write_raw("\x1b[32m");
        out << "\x98\x80";  // the rest of a split emoji after a raw write: not a character any more
    }
    EXPECT_EQ(target.str(), "caf\xc3\xa9 \\u202e\\x1b[2J\n\tend\\xf0\\x9f\x1b[32m\\x98\\x80");
}

// ---- Hostile replies from the three writers ----

enum class Writer { Local, OpenAI, Anthropic };

// The model's text wrapped the way each writer's service answers.
Json envelope(Writer writer, const std::string& content) {
    switch (writer) {
    case Writer::Local: return Json{{"model", "llama3"}, {"response", content}, {"done", true}};
    case Writer::OpenAI: return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}};
    case Writer::Anthropic: return Json{{"content", Json::array({Json{{"type", "text"}, {"text", content}}})}};
    }
    return {};
}

// Failure lines name the writer, not the bytes of the enum.
void PrintTo(Writer writer, std::ostream* out);

struct WriterStandIn {
    explicit WriterStandIn(Writer writer) : writer(writer) {
        switch (writer) {
        case Writer::Local:
            settings = {{"ai_provider", "ollama"}, {"local_ai_url", service.url("/api/generate")}};
            path = "/api/generate";
            break;
        case Writer::OpenAI:
            settings = {{"ai_provider", "openai"}};
            key.emplace("OPENAI_API_KEY", "sk-test");
            url.emplace(net::Service::OpenAI, service);
            path = "/v1/chat/completions";
            break;
        case Writer::Anthropic:
            settings = {{"ai_provider", "anthropic"}};
            key.emplace("ANTHROPIC_API_KEY", "sk-ant-test");
            url.emplace(net::Service::Anthropic, service);
            path = "/v1/messages";
            break;
        }
    }
    void answer(Reply reply) { service.on("POST", path, std::move(reply)); }

    Writer writer;
    FakeService service;
    Json settings;
    std::string path;
    std::optional<ScopedEnv> key;
    std::optional<ScopedServiceUrl> url;
};

const char* writer_name(Writer writer) {
    switch (writer) {
    case Writer::Local: return "Local";
    case Writer::OpenAI: return "OpenAI";
    case Writer::Anthropic: return "Anthropic";
    }
    return "";
}

void PrintTo(Writer writer, std::ostream* out) { *out << writer_name(writer); }

struct HostileJokes {
    const char* name;
    std::string content;              // the model's text
    std::vector<std::string> stored;  // what the database must hold afterwards, newest first
};

std::string json_list(std::initializer_list<std::string> jokes) { return Json(std::vector<std::string>(jokes)).dump(); }

const std::vector<HostileJokes>& hostile_jokes() {
    static const std::vector<HostileJokes> cases = {
        {"EscapeSequences",
         json_list({"\x1b[2J\x1b[31mMy code has no bugs, only surprise features.\x1b[0m"}),
         {"[2J[31mMy code has no bugs, only surprise features.[0m"}},
        {"BellAndNul",
         json_list({std::string("Ding\a dong, the\0 deadline is gone.", 34)}),
         {"Ding dong, the deadline is gone."}},
        {"DirectionControlsGoRightToLeftScriptsStay",
         json_list({"I told my wife \u202Egnorw\u202C she was right.", "\u2067שלום\u2069 means hello and goodbye, like my deploys."}),
         {"שלום means hello and goodbye, like my deploys.", "I told my wife gnorw she was right."}},
        {"WhiteSpaceControlsCollapseOthersGo",
         json_list({"Tabs\tand\u0085next lines\r\nbecome one.\u009b2J Caf\u00e9 \U0001F600 stays tidy."}),
         {"Tabs and next lines become one.2J Café stays tidy."}},
        {"TwentyMegabyteLine",
         std::string(20 << 20, 'a') + "\n2. The second line is a proper joke about deadlines.",
         {"The second line is a proper joke about deadlines."}},
        {"LongestJokeKeptLongerDropped",
         json_list({std::string(501, 'b'), std::string(500, 'c')}),
         {std::string(500, 'c')}},
    };
    return cases;
}

class HostileJokesTest : public OutsideTextTest,
                         public ::testing::WithParamInterface<std::tuple<Writer, std::size_t>> {};

TEST_P(HostileJokesTest, AreStoredCleanAndPrintedAsStored) {
    const auto [writer, index] = GetParam();
    const HostileJokes& hostile = hostile_jokes()[index];
    WriterStandIn stand_in(writer);
    stand_in.answer(Reply::json(envelope(writer, hostile.content)));
    save(stand_in.settings);
    save({{"punch_up", false}, {"approval_mode", "manual"}});

    const CliRun generated = run({"generate", "--count", "2"});
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(stored_texts(), hostile.stored);

    // queue and history print exactly what is stored, one joke a line.
    const std::string summary = generated.out.substr(0, generated.out.find('\n') + 1);
    std::string queue = summary, history = summary;
    for (const JokeRow& row : JestrelDatabase().list_jokes()) {
        const std::string id_and_score = "#" + std::to_string(row.id) + " [" + std::to_string(row.score) + "/40";
        if (row.status == "pending") queue += id_and_score + "] " + row.joke_text + "\n";
        history += id_and_score + " " + row.status + "] " + row.style + " " + row.source + " " + row.joke_text + "\n";
    }
    EXPECT_EQ(run({"queue"}).out, queue);
    EXPECT_EQ(run({"history"}).out, history);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, HostileJokesTest,
    ::testing::Combine(::testing::Values(Writer::Local, Writer::OpenAI, Writer::Anthropic),
                       ::testing::Range<std::size_t>(0, hostile_jokes().size())),
    [](const ::testing::TestParamInfo<HostileJokesTest::ParamType>& info) {
        return std::string(writer_name(std::get<0>(info.param))) + "_" + hostile_jokes()[std::get<1>(info.param)].name;
    });

// Answers that are not a list of jokes at all fail the batch with a message that
// shows, but does not replay, what came back; nothing is stored.
struct BrokenAnswer {
    const char* name;
    Writer writer;
    Reply reply;
    std::string error;  // a part of the message on standard error
};

std::vector<BrokenAnswer> broken_answers() {
    const std::string html = "<html><body><h1>502 Bad Gateway</h1>\x1b[2J\x07\u202e</body></html>";
    const std::string truncated = R"({"choices":[{"message":{"content":"[\"a jo)";
    // Built as text: a Json value this deep could not even be copied without
    // recursing once per level.
    const auto deep = [](const char* member) {
        return Reply::text(200, std::string("{\"") + member + "\": " + std::string(100000, '[') +
                                    std::string(100000, ']') + "}", "application/json");
    };
    return {
        {"LocalWrongType", Writer::Local, Reply::json({{"response", 42}}), "The local AI engine returned no jokes."},
        {"LocalDeepNesting", Writer::Local, deep("response"),
         "The local AI engine returned an unreadable response."},
        {"LocalTruncated", Writer::Local, Reply::text(200, truncated, "application/json"),
         "The local AI engine returned an unreadable response."},
        {"LocalHtmlError", Writer::Local, Reply::text(502, html, "text/html"),
         "AI engine is offline. Please start Ollama. (502: <html><body><h1>502 Bad Gateway</h1>\\x1b[2J\\x07\\u202e"},
        {"OpenAIWrongType", Writer::OpenAI, Reply::json({{"choices", "none"}}), "openai failed (OpenAI reply has no choices)"},
        {"OpenAIContentNotText", Writer::OpenAI,
         Reply::json({{"choices", Json::array({Json{{"message", Json{{"content", 7}}}}})}}),
         "The local AI engine returned no jokes."},
        {"OpenAITruncated", Writer::OpenAI, Reply::text(200, truncated, "application/json"),
         "answered with something that is not JSON"},
        {"OpenAIHtml", Writer::OpenAI, Reply::text(200, html, "text/html"), "answered with something that is not JSON"},
        {"AnthropicWrongType", Writer::Anthropic, Reply::json({{"content", "just text"}}),
         "The local AI engine returned no jokes."},
        {"AnthropicDeepNesting", Writer::Anthropic, deep("content"),
         "The local AI engine returned no jokes."},
        {"AnthropicHtmlError", Writer::Anthropic, Reply::text(502, html, "text/html"), "returned HTTP 502"},
    };
}

class BrokenAnswerTest : public OutsideTextTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BrokenAnswerTest, FailsTheBatchAndStoresNothing) {
    const BrokenAnswer broken = broken_answers()[GetParam()];
    WriterStandIn stand_in(broken.writer);
    stand_in.answer(broken.reply);
    save(stand_in.settings);
    save({{"punch_up", false}});

    const CliRun generated = run({"generate"});
    EXPECT_EQ(generated.status, 1);
    EXPECT_THAT(generated.err, HasSubstr(broken.error));
    EXPECT_FALSE(holds_raw_control(generated.err)) << generated.err;
    EXPECT_TRUE(stored_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Writers, BrokenAnswerTest, ::testing::Range<std::size_t>(0, broken_answers().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(broken_answers()[info.param].name);
                         });

// A joke stored before the cleaning got stricter (or put into the file by hand)
// is still printed on one line, its controls shown, not obeyed.
TEST_F(OutsideTextTest, StoredControlsArePrintedEscaped) {
    save({{"ai_provider", "offline"}});
    const std::string raw = "Old\x1b[2J joke\nFORGED LINE\x07 \u202eright\xc2\x9b done";
    ASSERT_TRUE(JestrelDatabase().save_joke(JokeInput{raw, "one_liner"}, Json{{"total", 30}, {"approved", true}}));
    const std::string shown = "Old\\x1b[2J joke\\nFORGED LINE\\x07 \\u202eright\\u009b done";
    const CliRun history = run({"history"});
    EXPECT_THAT(history.out, HasSubstr("one_liner offline " + shown + "\n"));
    EXPECT_FALSE(holds_raw_control(history.out));
    const CliRun kit = run({"kit", "1"});
    EXPECT_THAT(kit.out, HasSubstr("Old\\x1b[2J joke"));
    EXPECT_FALSE(holds_raw_control(kit.out));
}

// ---- Hostile error answers from the services ----

// Error answers that try to clear the screen, ring the bell, reverse the text and
// forge a line of output and of the log: once inside a JSON error message (the
// services whose errors are read as JSON), once as raw bytes of a plain body.
const std::vector<Reply>& hostile_bodies() {
    static const std::vector<Reply> bodies = {
        Reply::json({{"error", {{"message", "denied\x1b[2J\x07\u202e\nFORGED 2026-01-01 INFO posted"},
                                {"code", 100}}}},
                    400),
        Reply::json({{"error", {{"message", "denied\x1b[2J\x07\u202e\nFORGED 2026-01-01 INFO posted"},
                                {"code", 100}}}}),
        Reply::json({{"title", "Forbidden"}, {"detail", "denied\x1b[2J\x07\u202e\nFORGED 2026-01-01 INFO posted"}},
                    403),
        Reply::text(400, "denied\x1b[2J\x07\u202e\nFORGED 2026-01-01 INFO posted\x1b]0;title\x07"),
    };
    return bodies;
}

struct HostileService {
    const char* name;
    std::vector<net::Service> services;                     // pointed at the hostile stand-in
    std::vector<std::pair<const char*, const char*>> keys;  // secrets, through the environment
    Json settings;
    std::vector<std::string> command;
};

const std::vector<HostileService>& hostile_services() {
    static const std::vector<HostileService> cases = {
        {"ImageModel", {net::Service::Gemini}, {{"GEMINI_API_KEY", "gem-key"}}, {{"image_mode", "ai"}},
         {"image", "1", "--force"}},
        {"Voice", {net::Service::ElevenLabs}, {{"ELEVENLABS_API_KEY", "el-key"}}, {}, {"voice", "1"}},
        {"X",
         {net::Service::XApi},
         {{"TWITTER_API_KEY", "ck"}, {"TWITTER_API_SECRET", "cs"}, {"TWITTER_ACCESS_TOKEN", "at"},
          {"TWITTER_ACCESS_TOKEN_SECRET", "as"}},
         {{"enabled_platforms", {"twitter"}}},
         {"post", "1"}},
        {"Facebook",
         {net::Service::Graph},
         {{"FACEBOOK_PAGE_ID", "1234"}, {"FACEBOOK_PAGE_ACCESS_TOKEN", "EAAtok"}},
         {{"enabled_platforms", {"facebook"}}},
         {"post", "1"}},
        {"Instagram",
         {net::Service::Graph},
         {{"INSTAGRAM_BUSINESS_ACCOUNT_ID", "17841"}, {"INSTAGRAM_ACCESS_TOKEN", "IGtok"},
          {"INSTAGRAM_IMAGE_URL", "https://cdn.example/card.png"}},
         {{"enabled_platforms", {"instagram"}}},
         {"post", "1"}},
        {"Threads",
         {net::Service::ThreadsGraph},
         {{"THREADS_USER_ID", "777"}, {"THREADS_ACCESS_TOKEN", "THtok"}},
         {{"enabled_platforms", {"threads"}}},
         {"post", "1"}},
    };
    return cases;
}

class HostileServiceTest : public OutsideTextTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HostileServiceTest, ErrorAnswersAreShownAndLoggedEscaped) {
    const HostileService& hostile = hostile_services()[GetParam()];
    FakeService service;
    std::vector<std::unique_ptr<ScopedServiceUrl>> urls;
    for (net::Service target : hostile.services) urls.push_back(std::make_unique<ScopedServiceUrl>(target, service));
    std::vector<std::unique_ptr<ScopedEnv>> keys;
    for (const auto& [name, value] : hostile.keys) keys.push_back(std::make_unique<ScopedEnv>(name, value));
    save({{"ai_provider", "offline"}, {"dry_run", false}, {"image_mode", "off"}});
    save(hostile.settings);
    ASSERT_TRUE(JestrelDatabase().save_joke(JokeInput{"My code has no bugs, only surprise features.", "tech"},
                                            Json{{"total", 30}, {"approved", true}}));

    bool quoted = false;  // the service's words reached the user at least once
    for (const Reply& body : hostile_bodies()) {
        SCOPED_TRACE(body.body);
        service.clear_handlers();
        service.clear_requests();
        service.on("*", ".*", body);
        const CliRun ran = run(hostile.command);
        EXPECT_GT(service.request_count(), 0u) << "the stand-in was never asked";
        const std::string printed = ran.out + ran.err;
        quoted = quoted || printed.find("denied") != std::string::npos;
        EXPECT_FALSE(holds_raw_control(printed)) << printed;
        EXPECT_THAT(printed, Not(HasSubstr("\nFORGED"))) << printed;
    }

    EXPECT_TRUE(quoted);

    // One record a line: every line of the log starts with its time stamp.
    const std::string logged = log();
    EXPECT_FALSE(holds_raw_control(logged)) << logged;
    static const std::regex record("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} (INFO|WARNING|ERROR) ");
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_search(line, record)) << line;
}

INSTANTIATE_TEST_SUITE_P(Services, HostileServiceTest, ::testing::Range<std::size_t>(0, hostile_services().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(hostile_services()[info.param].name);
                         });

}  // namespace
}  // namespace jestrel
