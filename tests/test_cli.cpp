#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/buildinfo.h"
#include "jestrel/cli.h"
#include "jestrel/config.h"
#include "jestrel/database.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct CliRun {
    int status;
    std::string out, err;
};

class CliTest : public testing::TempHomeTest {
protected:
    CliRun run(const std::vector<std::string>& args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out, err;
        const int status = run_cli(args, CliStreams{in, out, err, false});
        return {status, out.str(), err.str()};
    }
};

TEST_F(CliTest, VersionNamesTheProductAndTheBuild) {
    const CliRun r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Jestrel AI 1.0.4 (source build " + buildinfo::source_fingerprint() + ")\n");
}

TEST_F(CliTest, BadArgumentsExitWithTwoAndHelpWithZero) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_err, in_out;
    };
    const Case cases[] = {
        {{}, 2, "required: command", ""},
        {{"nonsense"}, 2, "invalid choice: 'nonsense'", ""},
        {{"config"}, 2, "required: command", ""},
        {{"config", "get"}, 2, "required: KEY", ""},
        {{"config", "get", "a", "b"}, 2, "unrecognized arguments: b", ""},
        {{"config", "list", "--bogus"}, 2, "unrecognized arguments: --bogus", ""},
        {{"--help"}, 0, "", "usage: jestrel"},
        {{"config", "set", "-h"}, 0, "", "usage: jestrel config set [-h] KEY VALUE"},
    };
    for (const Case& c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
        if (!c.in_err.empty()) {
            EXPECT_THAT(r.err, HasSubstr(c.in_err));
        }
        if (c.status == 2) {
            EXPECT_THAT(r.err, StartsWith("usage: jestrel"));
        }
        if (!c.in_out.empty()) {
            EXPECT_THAT(r.out, StartsWith(c.in_out));
        }
    }
}

TEST_F(CliTest, ConfigSetParsesJsonOrKeepsTextAndSavesTheWholeFile) {
    EXPECT_EQ(run({"config", "set", "dry_run", "false"}).out, "dry_run = false\n");
    EXPECT_EQ(run({"config", "set", "hashtags", "#Fun #Jokes"}).out, "hashtags = \"#Fun #Jokes\"\n");
    EXPECT_EQ(run({"config", "set", "styles", "[\"tech\",\"pun\"]"}).status, 0);
    EXPECT_EQ(run({"config", "set", "jokes_per_day", "-5"}).out, "jokes_per_day = -5\n");

    const Settings saved = Settings::load();
    EXPECT_EQ(saved.get("dry_run"), false);
    EXPECT_EQ(saved.get("styles"), Json::array({"tech", "pun"}));
    EXPECT_EQ(Json::parse(testing::read_text(home() / "settings.json")).size(), DEFAULT_SETTINGS.size());

    EXPECT_EQ(run({"config", "get", "hashtags"}).out, "\"#Fun #Jokes\"\n");
    EXPECT_EQ(run({"config", "get", "not_a_setting"}).out, "null\n");
    EXPECT_EQ(run({"config", "reset", "dry_run"}).out, "dry_run = true\n");
    EXPECT_EQ(Settings::load().get("dry_run"), true);

    const CliRun list = run({"config", "list"});
    EXPECT_THAT(list.out, StartsWith("ai_provider = \"auto\"\nollama_model = \"llama3.1\"\n"));
    EXPECT_THAT(list.out, HasSubstr("\nstyles = [\"tech\",\"pun\"]\n"));
}

TEST_F(CliTest, ConfigResetOfAnExtraKeyRemovesItAndRefusesUnknownOnes) {
    run({"config", "set", "my_extra", "1"});
    EXPECT_EQ(run({"config", "reset", "my_extra"}).status, 0);
    EXPECT_FALSE(Json::parse(testing::read_text(home() / "settings.json")).contains("my_extra"));
    const CliRun r = run({"config", "reset", "my_extra"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unknown setting 'my_extra'\n");
}


TEST_F(CliTest, SecretsAreStoredListedAndRemovedWithoutShowingValues) {
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    testing::ScopedEnv no_env_key("OPENAI_API_KEY", nullptr);
    testing::ScopedEnv env_key("ANTHROPIC_API_KEY", "from-env");

    const CliRun stored = run({"secrets", "set", "OPENAI_API_KEY"}, "  sk-test-123  \n");
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "Stored OPENAI_API_KEY (file).\n");
    EXPECT_EQ(Json::parse(testing::read_text(home() / "secrets.json"))["OPENAI_API_KEY"], "sk-test-123");

    const CliRun list = run({"secrets", "list"});
    EXPECT_THAT(list.out, StartsWith("TWITTER_API_KEY                not set\n"));
    EXPECT_THAT(list.out, HasSubstr("\nOPENAI_API_KEY                 file\n"));
    EXPECT_THAT(list.out, HasSubstr("\nANTHROPIC_API_KEY              environment\n"));
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 25);
    EXPECT_THAT(list.out, Not(HasSubstr("sk-test")));
    EXPECT_THAT(list.out, Not(HasSubstr("from-env")));

    const CliRun overridden = run({"secrets", "set", "ANTHROPIC_API_KEY"}, "stored-value\n");
    EXPECT_THAT(overridden.err, HasSubstr("ANTHROPIC_API_KEY is set in the environment"));

    EXPECT_EQ(run({"secrets", "unset", "OPENAI_API_KEY"}).out, "Removed OPENAI_API_KEY.\n");
    EXPECT_FALSE(Json::parse(testing::read_text(home() / "secrets.json")).contains("OPENAI_API_KEY"));
}

TEST_F(CliTest, SecretsRefuseUnknownNamesEmptyValuesAndUnreadableFiles) {
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    struct Case {
        std::vector<std::string> args;
        std::string input, error;
    };
    const Case cases[] = {
        {{"secrets", "set", "openai_key"}, "x\n", "unknown secret name 'openai_key'"},
        {{"secrets", "unset", "NOPE"}, "", "unknown secret name 'NOPE'"},
        {{"secrets", "set", "GEMINI_API_KEY"}, "   \n", "no value given for GEMINI_API_KEY"},
        {{"secrets", "import", "/nonexistent/keys.env"}, "", "cannot read /nonexistent/keys.env"},
    };
    for (const Case& c : cases) {
        const CliRun r = run(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_THAT(r.err, HasSubstr(c.error));
    }
    EXPECT_FALSE(std::filesystem::exists(home() / "secrets.json"));
}

TEST_F(CliTest, SecretsImportOverwritesAndScanDoesNot) {
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    testing::ScopedEnv fake_home("HOME", home().c_str());
    for (const char* name : {"OPENAI_API_KEY", "GEMINI_API_KEY", "IMGBB_API_KEY"}) unsetenv(name);
    testing::write_text(home() / "mine.env", "openai=first\nGEMINI_API_KEY='g-1'\n");
    EXPECT_EQ(run({"secrets", "import", (home() / "mine.env").string()}).out, "OPENAI_API_KEY\nGEMINI_API_KEY\n");
    testing::write_text(home() / "mine.env", "openai=second\n");
    EXPECT_EQ(run({"secrets", "import", (home() / "mine.env").string()}).out, "OPENAI_API_KEY\n");

    testing::write_text(home() / "keys.env", "OPENAI_API_KEY=third\nIMGBB_API_KEY=i-1\n");
    EXPECT_EQ(run({"secrets", "scan"}).out, "IMGBB_API_KEY\n");  // OPENAI_API_KEY is kept
    EXPECT_EQ(Json::parse(testing::read_text(home() / "secrets.json"))["OPENAI_API_KEY"], "second");
    EXPECT_EQ(run({"secrets", "scan"}).out, "");
}

TEST_F(CliTest, ScorePrintsTheSummaryAndNotesAgainstStoredJokes) {
    const std::string joke = "Well, I tried to tune my guitar, but the tuner was also very out of tune.";
    const CliRun fresh = run({"score", joke});
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(fresh.out,
              "Jestrel Score 34/40 (APPROVED) - clarity 8, originality 9, laughs 8, brand 9\n"
              "      note: Filler opener wastes the first beat\n"
              "      note: Intensifiers weaken the punch\n");

    JestrelDatabase().save_joke(JokeInput{joke, "musician"}, Json{{"total", 34}, {"approved", true}});
    EXPECT_THAT(run({"score", joke}).out, HasSubstr("(REJECTED)"));  // a near-duplicate now
    EXPECT_THAT(run({"score", joke}).out, HasSubstr("note: Near-duplicate of a previous joke"));
    EXPECT_THAT(run({"score", "--no-history", joke}).out, StartsWith("Jestrel Score 34/40 (APPROVED)"));
    EXPECT_THAT(run({"score", "--no-history", "--threshold", "35", joke}).out, HasSubstr("(REJECTED)"));
    run({"config", "set", "min_jestrel_score", "35"});
    EXPECT_THAT(run({"score", "--no-history", joke}).out, HasSubstr("(REJECTED)"));
}

TEST_F(CliTest, ScoreJsonlAnswersEveryLineAndKeepsGoingAfterBadOnes) {
    const std::string input =
        "{\"text\": \"My mixing desk has forty faders, but only one of them controls my mood.\"}\n"
        "not json\n"
        "[\"text\"]\n"
        "{\"text\": 5}\n"
        "{\"text\": \"a\", \"history\": \"a\"}\n"
        "{\"text\": \"a\", \"threshold\": \"high\"}\n"
        "{\"text\": \"Same joke\", \"history\": [\"  SAME JOKE \"], \"threshold\": 0}\n";
    const CliRun r = run({"score", "--jsonl"}, input);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0],
              R"({"clarity":10,"originality":9,"laugh_potential":10,"brand_fit":9,"total":38,"approved":true,"notes":[]})");
    for (int i = 1; i <= 5; ++i) EXPECT_THAT(lines[i], StartsWith("{\"error\":")) << lines[i];
    const Json last = Json::parse(lines[6]);
    EXPECT_EQ(last["originality"], 0);
    EXPECT_EQ(last["approved"], true);  // threshold 0 and a brand fit above 0

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const Case& c : {Case{{"score"}, "required: TEXT"}, Case{{"score", "--jsonl", "x"}, "do not go together"},
                          Case{{"score", "--jsonl", "--threshold", "3"}, "from each line"},
                          Case{{"score", "--threshold", "x", "y"}, "invalid int value: 'x'"}}) {
        const CliRun bad = run(c.args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_THAT(bad.err, StartsWith("usage: jestrel score"));
        EXPECT_THAT(bad.err, HasSubstr(c.error));
    }
}

}  // namespace
}  // namespace jestrel
