#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/comedy/offline_jokes.h"
#include "jestrel/core/secrets.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/fake_writers.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::HasSubstr;
using testing::FakeOllama;
using testing::FakeService;
using testing::Reply;
using testing::ScopedServiceUrl;

TEST(CleanJokeTest, StripsMarkersEmojiHashtagsSpacesAndQuotes) {
    struct Case {
        const char* raw;
        const char* clean;
    };
    const Case cases[] = {
        {"1. \"My cat runs a #startup now   from the couch.\" \xF0\x9F\x98\xBA", "My cat runs a now from the couch."},
        {"  12) Bass players count to four #1 twice.", "Bass players count to four twice."},
        {"- 'quoted'", "quoted"},
        {"\xE2\x80\xA2 bullet \xE2\x98\x80 sun", "bullet sun"},
        {"* star", "star"},
        {"3.5 jokes", "5 jokes"},                 // "3." is a list marker
        {"2024 was long.", "2024 was long."},      // digits without "." or ")" stay
        {"#caf\xC3\xA9 time", "time"},             // hashtags of any script
        {"\"'\"both'\"", "\"both"},                // double quotes, then single quotes, once each
        {"a\t\n\xC2\xA0 b", "a b"},
        {"-", ""},
        {"#", "#"},
        // Controls are outside text's way to repaint a terminal: gone, except that
        // white-space controls still count as white space.
        {"\x1b[31mred\x1b[0m \a bell\x7f", "[31mred[0m bell"},
        {"1.\x01 marker after a control", "marker after a control"},
        {"next\xC2\x85line\x0bvtab\xC2\x9b csi", "next line vtab csi"},
        // Direction controls go; right-to-left script itself stays.
        {"\u202Eevil\u202C \u2066\u05E9\u05DC\u05D5\u05DD\u2069 \u0645\u0631\u062D\u0628\u0627",
         "evil \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_joke(c.raw), c.clean) << c.raw;
    EXPECT_EQ(clean_joke(std::string("nul\0inside", 10)), "nulinside");
}

TEST(ParseJokeListTest, ReadsTheArrayOrFallsBackToLines) {
    struct Case {
        std::string reply;
        int count;
        std::vector<std::string> jokes;
    };
    const Case cases[] = {
        {"Sure! Here you go:\n[\"First joke here.\", \"Second joke here.\"]\nEnjoy!", 5,
         {"First joke here.", "Second joke here."}},
        {"[]", 3, {}},
        {"[\"a\", \"  \", 42, true, null, {\"x\": 1}, [\"y\"]]", 10, {"a", "42", "true"}},
        {"[\"one\", \"two\", \"three\"]", 2, {"one", "two"}},
        {"1. The first joke is fine.\n2) The second joke is too.\n- ok", 5,
         {"The first joke is fine.", "The second joke is too."}},
        {"Here are your jokes:\n[not json] at all", 5, {"Here are your jokes:", "[not json] at all"}},
        {"]backwards[", 5, {"]backwards["}},
        {"[\"nul\\u0000inside\"]", 5, {"nulinside"}},
        // 500 code points is the longest joke; a longer one is a runaway reply.
        {"[\"" + std::string(501, 'x') + "\", \"" + std::string(498, 'y') + "\u00e9\u00e9\"]", 5,
         {std::string(498, 'y') + "\u00e9\u00e9"}},
        {std::string(501, 'z') + "\n" + std::string(20, 'w'), 5, {std::string(20, 'w')}},
        {std::string(501, 'v') + " #tag\n" + std::string(500, 'u') + " #tag", 5, {std::string(500, 'u')}},
    };
    for (const Case& c : cases) EXPECT_EQ(_parse_joke_list(c.reply, c.count), c.jokes) << c.reply;
}

TEST(ParseJokeListTest, SurvivesHostileReplies) {
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_TRUE(_parse_joke_list(nested, 3).empty());
    const std::string junk = "[\"\xff\xfe broken\", \"\xc3\"]\n" + std::string(3 << 20, 'x');
    EXPECT_LE(_parse_joke_list(junk, 3).size(), 3u);
    EXPECT_TRUE(_parse_joke_list(std::string(1 << 20, '['), 3).size() <= 1);
}

TEST(StyleTablesTest, NineteenStylesInOrderWithTheirLabels) {
    ASSERT_EQ(STYLE_PROMPTS.size(), 19u);
    for (std::size_t i = 0; i < STYLE_PROMPTS.size(); ++i) EXPECT_EQ(STYLE_PROMPTS[i].key, STYLE_LABELS[i].key);
    EXPECT_EQ(STYLE_PROMPTS.front().key, "one_liner");
    EXPECT_EQ(STYLE_PROMPTS.back().key, "trending");
    EXPECT_EQ(style_label("tech"), "Tech / AI");
    EXPECT_EQ(style_label("musician"), "Band Life");
    EXPECT_EQ(style_keys_sorted().front(), "absurdist");
    EXPECT_TRUE(BASE_PROMPT.starts_with("You are Jestrel AI, a world-class stand-up comedian built by Orbenvale.\n"));
    EXPECT_TRUE(BASE_PROMPT.ends_with("- Each joke must land on its own without context.\nReturn ONLY a JSON array of "
                                      "{count} strings, nothing else."));
    EXPECT_TRUE(PUNCH_UP_PROMPT.ends_with("- Max 240 characters.\n\nReturn ONLY a JSON array of strings, nothing else."));
    for (const OfflineStyle& style : OFFLINE_JOKES) EXPECT_TRUE(is_style(style.style)) << style.style;
}

// An engine over a fresh JESTREL_HOME, with no keyring and no local server unless
// a test starts one.
class EngineTest : public testing::TempHomeTest {
protected:
    EngineTest() {
        JestrelEngine::_forget_temperature_refusals();
        Settings settings;
        settings.set("local_ai_url", testing::closed_url("/api/generate"));
        settings.save();
    }

    void use_provider(const std::string& provider, const std::string& local_url = "") {
        Settings settings = Settings::load();
        settings.set("ai_provider", provider);
        if (!local_url.empty()) settings.set("local_ai_url", local_url);
        settings.save();
        shared->replace(std::make_shared<Settings>(Settings::load()));
    }

    testing::ScopedEnv no_openai{"OPENAI_API_KEY", nullptr};
    testing::ScopedEnv no_anthropic{"ANTHROPIC_API_KEY", nullptr};
    std::shared_ptr<SharedSettings> shared = std::make_shared<SharedSettings>(std::make_shared<Settings>());
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(nullptr);
    JestrelEngine engine{shared, secrets};
};

TEST_F(EngineTest, ProviderIsChosenAfreshFromSettingKeysAndTheLocalServer) {
    FakeOllama ollama;
    struct Case {
        std::string setting;
        bool local_up, openai_key, anthropic_key;
        std::string provider;
    };
    const Case cases[] = {
        {"offline", true, true, true, "offline"},
        {"openai", true, false, true, "offline"},
        {" OpenAI ", false, true, false, "openai"},
        {"anthropic", false, false, true, "anthropic"},
        {"anthropic", false, true, false, "offline"},
        {"ollama", false, false, false, "ollama"},  // chosen without a probe
        {"auto", true, true, true, "ollama"},
        {"", false, true, true, "openai"},
        {"whatever", false, false, true, "anthropic"},
        {"auto", false, false, false, "offline"},
    };
    for (const Case& c : cases) {
        use_provider(c.setting, c.local_up ? ollama.generate_url() : testing::closed_url("/api/generate"));
        secrets->set("OPENAI_API_KEY", c.openai_key ? "sk-o" : "");
        secrets->set("ANTHROPIC_API_KEY", c.anthropic_key ? "sk-a" : "");
        EXPECT_EQ(engine.active_provider(), c.provider) << "'" << c.setting << "' local=" << c.local_up;
        EXPECT_EQ(engine.can_punch_up(), c.provider != "offline");
    }
    use_provider("ollama", ollama.generate_url());
    ollama.service().clear_requests();
    engine.active_provider();
    EXPECT_EQ(ollama.service().request_count(), 0u);
}

TEST_F(EngineTest, LocalWriterGetsBothPromptsAndItsJokesAreCleaned) {
    FakeOllama ollama;
    use_provider("auto", ollama.generate_url());
    ollama.set_reply("Here:\n[\"1. First #local joke here.\", \"Second local joke here.\"]");

    const std::vector<Joke> jokes = engine.generate("no_such_style", 25, {"old one", "old two"});
    ASSERT_EQ(jokes.size(), 2u);
    EXPECT_EQ(jokes[0].text, "First joke here.");
    EXPECT_EQ(jokes[0].style, "one_liner");
    EXPECT_EQ(jokes[0].source, "ollama");
    EXPECT_THAT(jokes[0].timestamp, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+]00:00"));

    const Json body = ollama.generate_requests().at(0).json();
    const std::string system = base_prompt(10);
    EXPECT_EQ(body["prompt"], system + "\n\n" + engine._prompt("one_liner", 10, {"old one", "old two"}));
    EXPECT_THAT(body["prompt"].get<std::string>(), HasSubstr("Return ONLY a JSON array of 10 strings"));
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_EQ(engine.last_error(), "");
}

TEST_F(EngineTest, PromptCarriesTheStyleTheCountLineAndAtMost25AvoidedJokes) {
    std::vector<std::string> avoid;
    for (int i = 0; i < 30; ++i) avoid.push_back("joke " + std::to_string(i));
    const std::string many = engine._prompt("tech", 3, avoid);
    EXPECT_EQ(many.substr(0, base_prompt(3).size() + 2 + style_prompt("tech").size()),
              base_prompt(3) + "\n\n" + std::string(style_prompt("tech")));
    EXPECT_THAT(many, HasSubstr("\nWrite 3 different jokes, each in a distinct direction.\n\nDo not repeat, rephrase, "
                                "or reuse the premise of these recent jokes:\n- joke 0\n- joke 1\n"));
    EXPECT_THAT(many, ::testing::EndsWith("\n- joke 24"));
    EXPECT_EQ(engine._prompt("tech", 1, {}), base_prompt(1) + "\n\n" + std::string(style_prompt("tech")));
}

TEST_F(EngineTest, CloudWritersSendTheExactRequests) {
    FakeService openai, anthropic;
    ScopedServiceUrl openai_url(net::Service::OpenAI, openai.base_url() + "/v1/");  // compatible servers end in /v1
    ScopedServiceUrl anthropic_url(net::Service::Anthropic, anthropic);
    openai.on("POST", "/v1/chat/completions",
              Reply::json({{"choices", {{{"message", {{"content", "[\"An OpenAI joke lands here.\"]"}}}}}}}));
    anthropic.on("POST", "/v1/messages",
                 Reply::json({{"content", {{{"type", "text"}, {"text", "[\"Two blocks "}},
                                           {{"type", "text"}, {"text", "make one joke.\"]"}}}}}));
    secrets->set("OPENAI_API_KEY", "sk-openai");
    secrets->set("ANTHROPIC_API_KEY", "sk-anthropic");

    use_provider("openai");
    const auto from_openai = engine.generate("tech", 1);
    ASSERT_EQ(from_openai.size(), 1u);
    EXPECT_EQ(from_openai[0].text, "An OpenAI joke lands here.");
    EXPECT_EQ(from_openai[0].source, "openai");
    const auto sent = openai.only_request();
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-openai");
    EXPECT_EQ(sent.body.substr(0, 39), R"({"model":"gpt-6-luna","temperature":1.0)");
    EXPECT_EQ(sent.json()["messages"], Json::parse(Json::array({{{"role", "system"}, {"content", base_prompt(1)}},
                                                                {{"role", "user"}, {"content", engine._prompt("tech", 1, {})}}})
                                                       .dump()));

    use_provider("anthropic");
    EXPECT_EQ(engine.generate("pets", 2).at(0).text, "Two blocks make one joke.");
    const auto to_anthropic = anthropic.only_request();
    EXPECT_EQ(to_anthropic.header("x-api-key"), "sk-anthropic");
    EXPECT_EQ(to_anthropic.header("anthropic-version"), "2023-06-01");
    const Json body = to_anthropic.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "temperature", "system", "messages"}));
    EXPECT_EQ(body["model"], "claude-haiku-5-5");
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["system"], base_prompt(2));
}

TEST_F(EngineTest, WriterFailuresReachTheCallerWithTheirOwnWords) {
    FakeService openai;
    ScopedServiceUrl openai_url(net::Service::OpenAI, openai);
    secrets->set("OPENAI_API_KEY", "sk-openai");
    use_provider("openai");

    openai.on("POST", ".*", Reply::text(503, "{\"error\": \"overloaded sk-openai\"}"));
    try {
        engine.generate("tech", 1);
        FAIL() << "expected a failure";
    } catch (const JokeEngineError& e) {
        EXPECT_EQ(std::string(e.what()), "openai failed (POST 127.0.0.1:" + std::to_string(openai.port()) +
                                             "/v1/chat/completions returned HTTP 503)");
        EXPECT_EQ(engine.last_error(), e.what());
    }
    openai.on("POST", ".*", Reply::json({{"id", "x"}}));
    EXPECT_THROW(
        {
            try {
                engine.generate("tech", 1);
            } catch (const JokeEngineError& e) {
                EXPECT_THAT(e.what(), ::testing::StartsWith("openai failed ("));
                throw;
            }
        },
        JokeEngineError);
    openai.on("POST", ".*", Reply::json({{"choices", {{{"message", {{"content", "[]"}}}}}}}));
    EXPECT_THROW(
        {
            try {
                engine.generate("tech", 1);
            } catch (const JokeEngineError& e) {
                EXPECT_STREQ(e.what(), "The local AI engine returned no jokes.");
                throw;
            }
        },
        JokeEngineError);

    use_provider("ollama");  // the configured local server is not running
    try {
        engine.generate("tech", 1);
        FAIL() << "expected a failure";
    } catch (const JokeEngineError& e) {
        EXPECT_STREQ(e.what(), "AI engine is offline. Please start Ollama.");
    }
    EXPECT_EQ(engine.last_error(), "");
}

// The writers as the services answer today: the newest small models refuse a
// sampling temperature (OpenAI's any but its default 1, Anthropic's any at all),
// retired models are unknown. A refused temperature costs one extra request the
// first time only; the model is then asked without it, for punch-up too.
TEST_F(EngineTest, CloudWritersDropARefusedTemperatureOnceAndNameAnUnknownModelsSetting) {
    testing::FakeOpenAI openai;
    testing::FakeAnthropic anthropic;
    secrets->set("OPENAI_API_KEY", "sk-openai");
    secrets->set("ANTHROPIC_API_KEY", "sk-anthropic");

    struct Step {
        bool punch_up;                            // 0.7 instead of 1.0
        std::vector<std::optional<double>> sent;  // the temperature of each request made
    };
    struct Case {
        const char* provider;
        std::optional<std::string> model;  // nullopt: the default
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"openai", std::nullopt, {{false, {1.0}}, {true, {0.7, std::nullopt}}, {false, {std::nullopt}}}},
        {"openai", "gpt-4o-mini", {{false, {1.0}}, {true, {0.7}}}},
        {"anthropic", std::nullopt, {{false, {1.0, std::nullopt}}, {true, {std::nullopt}}}},
        {"anthropic", "claude-haiku-4-5", {{true, {0.7}}, {false, {1.0}}}},
    };
    for (const Case& c : cases) {
        use_provider(c.provider);
        if (c.model) shared->current()->set(std::string(c.provider) + "_model", *c.model);
        testing::FakeWriter& fake = std::string(c.provider) == "openai" ? static_cast<testing::FakeWriter&>(openai)
                                                                        : anthropic;
        for (const Step& step : c.steps) {
            fake.service().clear_requests();
            const std::vector<std::string> texts =
                step.punch_up ? engine.punch_up({"a draft"}, "tech", 1)
                              : std::vector<std::string>{engine.generate("tech", 1).at(0).text};
            EXPECT_EQ(texts, std::vector<std::string>{"A cloud joke lands here."}) << c.provider;
            std::vector<std::optional<double>> sent;
            for (const auto& r : fake.requests()) {
                const Json body = r.json();
                sent.push_back(body.contains("temperature") ? std::optional(body["temperature"].get<double>())
                                                            : std::nullopt);
                EXPECT_EQ(body["model"], c.model.value_or(c.provider == std::string("openai")
                                                              ? std::string(DEFAULT_OPENAI_MODEL)
                                                              : std::string(DEFAULT_ANTHROPIC_MODEL)));
            }
            EXPECT_EQ(sent, step.sent) << c.provider << " " << c.model.value_or("default") << " punch-up "
                                       << step.punch_up;
        }
    }
    // The defaults table and the engine agree on the models a fresh home writes with.
    EXPECT_EQ(Settings().get("openai_model"), std::string(DEFAULT_OPENAI_MODEL));
    EXPECT_EQ(Settings().get("anthropic_model"), std::string(DEFAULT_ANTHROPIC_MODEL));

    const std::pair<const char*, const char*> retired[] = {{"anthropic", "claude-3-5-haiku-latest"},
                                                           {"openai", "gpt-5-mini"}};
    for (const auto& [provider, model] : retired) {
        use_provider(provider);
        shared->current()->set(std::string(provider) + "_model", model);
        const std::string setting = std::string(provider) + "_model";
        try {
            engine.generate("tech", 1);
            ADD_FAILURE() << model << ": no failure";
        } catch (const JokeEngineError& e) {
            const std::string service = provider == std::string("openai") ? "OpenAI" : "Anthropic";
            const std::string current = provider == std::string("openai") ? std::string(DEFAULT_OPENAI_MODEL)
                                                                          : std::string(DEFAULT_ANTHROPIC_MODEL);
            EXPECT_EQ(std::string(e.what()), std::string(provider) + " failed (" + service +
                                                 " does not know the model \"" + model + "\" set in " + setting +
                                                 "; choose a current one with: jestrel config set " + setting + " " +
                                                 current + ")");
        }
    }
}

// A refused key is named with where to change it; the service's words follow,
// without its web addresses or raw JSON.
TEST_F(EngineTest, ARefusedKeyNamesTheKeyAndWhereToChangeIt) {
    testing::FakeOpenAI openai;
    testing::FakeAnthropic anthropic;
    const std::pair<const char*, const char*> expected[] = {
        {"openai",
         "openai failed (OpenAI refused the key OPENAI_API_KEY: check it in the Accounts tab, or store another with: "
         "jestrel secrets set OPENAI_API_KEY (OpenAI said: Incorrect API key provided: sk-revo***oked.))"},
        {"anthropic",
         "anthropic failed (Anthropic refused the key ANTHROPIC_API_KEY: check it in the Accounts tab, or store "
         "another with: jestrel secrets set ANTHROPIC_API_KEY (Anthropic said: invalid x-api-key))"},
    };
    for (const auto& [provider, message] : expected) {
        use_provider(provider);
        secrets->set(provider == std::string("openai") ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY",
                     testing::REVOKED_KEY);
        try {
            engine.generate("tech", 1);
            ADD_FAILURE() << provider << ": no failure";
        } catch (const JokeEngineError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(EngineTest, MissingCloudKeysAreNamed) {
    EXPECT_THROW(engine._openai_call("s", "u", 1, 1.0), JokeEngineError);
    try {
        engine._anthropic_call("s", "u", 1, 1.0);
    } catch (const JokeEngineError& e) {
        EXPECT_STREQ(e.what(), "No Anthropic key saved. Add one in Accounts, or use local Ollama.");
    }
}

TEST_F(EngineTest, OfflineRoomPrefersTheStyleAndUnavoidedJokes) {
    use_provider("offline");
    const OfflineStyle* tech = offline_jokes_for("tech");
    std::vector<std::string> own(tech->jokes.begin(), tech->jokes.end());

    const auto fresh = engine.generate("tech", 8);
    ASSERT_EQ(fresh.size(), 8u);
    for (const Joke& joke : fresh) {
        EXPECT_THAT(own, ::testing::Contains(joke.text));
        EXPECT_EQ(joke.source, "offline");
    }
    for (const std::string& text : engine._offline("tech", 10, own)) EXPECT_THAT(own, ::testing::Not(::testing::Contains(text)));

    std::vector<std::string> everything;
    for (const OfflineStyle& style : OFFLINE_JOKES) everything.insert(everything.end(), style.jokes.begin(), style.jokes.end());
    const auto again = engine._offline("tech", 10, everything);
    ASSERT_EQ(again.size(), 10u);
    EXPECT_EQ(std::set<std::string>(again.begin(), again.begin() + 8), std::set<std::string>(own.begin(), own.end()));
    EXPECT_EQ(std::set<std::string>(again.begin(), again.end()).size(), 10u);
    EXPECT_EQ(engine._offline("no_such_style", 1, {}).size(), 1u);
}

TEST_F(EngineTest, PunchUpAsksForTheRightNumberOfStrings) {
    FakeService openai;
    ScopedServiceUrl openai_url(net::Service::OpenAI, openai);
    openai.on("POST", ".*", Reply::json({{"choices", {{{"message", {{"content", "[\"Sharper one.\", \"\", \"Sharper two.\"]"}}}}}}}));
    secrets->set("OPENAI_API_KEY", "sk-openai");
    use_provider("openai");

    struct Case {
        std::vector<std::string> drafts;
        std::optional<int> keep;
        std::string instruction;
    };
    const Case cases[] = {
        {{" only draft "}, std::nullopt, "Punch up this draft. Return a JSON array of exactly 1 string."},
        {std::vector<std::string>(9, "draft"), 3,
         "Choose the 3 funniest of these 9 drafts and punch each one up. Judge on the laugh, not the topic. Return a "
         "JSON array of exactly 3 strings."},
        {{"a", "b", "", "c", "d"}, 12, "Choose the 4 funniest of these 4 drafts"},
        {{"a", "b"}, 0, "Choose the 2 funniest of these 2 drafts"},
    };
    for (const Case& c : cases) {
        openai.clear_requests();
        const auto rewrites = engine.punch_up(c.drafts, "pets", c.keep);
        const Json body = openai.only_request().json();
        EXPECT_EQ(body["temperature"], 0.7);
        EXPECT_EQ(body["messages"][0]["content"], PUNCH_UP_PROMPT);
        const std::string user = body["messages"][1]["content"];
        EXPECT_THAT(user, ::testing::StartsWith(c.instruction));
        EXPECT_THAT(user, HasSubstr("\n\nThe voice to keep:\n" + std::string(style_prompt("pets")) + "\n\nDrafts:\n1. "));
        EXPECT_LE(rewrites.size(), 2u);
        for (const std::string& r : rewrites) EXPECT_FALSE(r.empty());
    }
    EXPECT_EQ(punch_up_user_text({"x"}, "nope", 1),
              "Punch up this draft. Return a JSON array of exactly 1 string.\n\nThe voice to keep:\n\n\nDrafts:\n1. x");

    openai.clear_requests();
    EXPECT_TRUE(engine.punch_up({"  ", ""}, "pets", 1).empty());
    EXPECT_EQ(openai.request_count(), 0u);

    use_provider("offline");
    try {
        engine.punch_up({"draft"});
        FAIL();
    } catch (const JokeEngineError& e) {
        EXPECT_STREQ(e.what(), "no AI brain configured");
    }
}

TEST_F(EngineTest, ManyThreadsWriteOfflineAtOnce) {
    use_provider("offline");
    std::vector<std::thread> threads;
    std::atomic<int> written{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) written += static_cast<int>(engine.generate("food", 3).size());
            (void)engine.last_error();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(written, 600);
}

}  // namespace
}  // namespace jestrel
