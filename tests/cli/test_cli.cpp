#include <algorithm>
#include <filesystem>
#include <sstream>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/buildinfo.h"
#include "jestrel/cli/cli.h"
#include "jestrel/cli/terminal.h"
#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "tests/cli/cli_support.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using testing::CliRun;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using CliTest = testing::CliHomeTest;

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
    EXPECT_EQ(run({"config", "set", "styles", "[\"tech\",\"food\"]"}).status, 0);
    EXPECT_EQ(run({"config", "set", "jokes_per_day", "5"}).out, "jokes_per_day = 5\n");

    const Settings saved = Settings::load();
    EXPECT_EQ(saved.get("dry_run"), false);
    EXPECT_EQ(saved.get("styles"), Json::array({"tech", "food"}));
    EXPECT_EQ(Json::parse(testing::read_text(home() / "settings.json")).size(), DEFAULT_SETTINGS.size());

    EXPECT_EQ(run({"config", "get", "hashtags"}).out, "\"#Fun #Jokes\"\n");
    EXPECT_EQ(run({"config", "get", "not_a_setting"}).out, "null\n");
    EXPECT_EQ(run({"config", "reset", "dry_run"}).out, "dry_run = true\n");
    EXPECT_EQ(Settings::load().get("dry_run"), true);

    const CliRun list = run({"config", "list"});
    EXPECT_THAT(list.out, StartsWith("ai_provider = \"auto\"\nollama_model = \"llama3.1\"\n"));
    EXPECT_THAT(list.out, HasSubstr("\nstyles = [\"tech\",\"food\"]\n"));
}

// Every value is checked against what its setting may hold before anything is
// written; a key the program does not know is refused with the keys it resembles.
TEST_F(CliTest, ConfigSetRefusesUnknownKeysAndValuesOfTheWrongKind) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the last line of standard error
    };
    const Case cases[] = {
        {{"dryrun", "false"}, "jestrel: error: unknown setting 'dryrun' (did you mean dry_run?); 'jestrel config list' "
                              "shows them all"},
        {{"image", "ai"}, "jestrel: error: unknown setting 'image' (did you mean image_mode, image_model, image_look?); "
                          "'jestrel config list' shows them all"},
        {{"zzzzzz", "1"}, "jestrel: error: unknown setting 'zzzzzz'; 'jestrel config list' shows them all"},
        {{"dry_run", "maybe"}, "jestrel: error: dry_run is on or off: give true or false"},
        {{"jokes_per_day", "-5"}, "jestrel: error: jokes_per_day is a whole number from 1 to 10"},
        {{"min_jestrel_score", "41"}, "jestrel: error: min_jestrel_score is a whole number from 0 to 40"},
        {{"post_times", "[\"10:00\", \"25:00\"]"},
         "jestrel: error: post_times is a list of 24-hour times, like '[\"10:00\", \"14:30\"]'"},
        {{"approval_mode", "sometimes"}, "jestrel: error: approval_mode is one of \"manual\" or \"auto\""},
        {{"ai_provider", "gpt"},
         "jestrel: error: ai_provider is one of \"auto\", \"ollama\", \"openai\", \"anthropic\" or \"offline\""},
        {{"enabled_platforms", "twitter"},
         "jestrel: error: enabled_platforms is a list of \"twitter\", \"facebook\", \"instagram\" or \"threads\", like "
         "'[\"twitter\"]'"},
        {{"styles", "[\"tech\", \"mime\"]"}, "jestrel: error: unknown style 'mime' (the styles: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"config", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun r = run(args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr("\n" + c.message)) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(home() / "settings.json") &&
                 testing::read_text(home() / "settings.json").find("maybe") != std::string::npos);
    EXPECT_EQ(run({"config", "set", "post_times", "[\"07:05\", \"23:59\"]"}).status, 0);
    EXPECT_EQ(run({"config", "set", "enabled_platforms", "[]"}).status, 0);
}

TEST_F(CliTest, ConfigResetOfAnExtraKeyRemovesItAndRefusesUnknownOnes) {
    Settings extra = Settings::load();
    extra.set("my_extra", 1);  // written by another version of the program
    extra.save();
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
    testing::write_text(home() / "mine.env", "openai=first\nGEMINI_API_KEY='g-1'\nPATH=/bin\nEDITOR=vi\n");
    const CliRun imported = run({"secrets", "import", (home() / "mine.env").string()});
    EXPECT_EQ(imported.out, "OPENAI_API_KEY\nGEMINI_API_KEY\n");
    EXPECT_EQ(imported.err, "ignored 2 names that Jestrel AI does not use ('jestrel secrets list' shows the ones it does)\n");
    testing::write_text(home() / "mine.env", "openai=second\n");
    EXPECT_EQ(run({"secrets", "import", (home() / "mine.env").string()}).out, "OPENAI_API_KEY\n");

    testing::write_text(home() / "keys.env", "OPENAI_API_KEY=third\nIMGBB_API_KEY=i-1\n");
    EXPECT_EQ(run({"secrets", "scan"}).out, "IMGBB_API_KEY\n");  // OPENAI_API_KEY is kept
    EXPECT_EQ(Json::parse(testing::read_text(home() / "secrets.json"))["OPENAI_API_KEY"], "second");
    const CliRun nothing_new = run({"secrets", "scan"});
    EXPECT_EQ(nothing_new.out, "");
    EXPECT_THAT(nothing_new.err, StartsWith("no new keys found; looked at " + (home() / "keys.env").string()));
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

class CliPipelineTest : public CliTest {
protected:
    CliPipelineTest() {
        run({"config", "set", "ai_provider", "offline"});
    }
    const std::string summary = "DRY RUN | platforms: none | brain: offline\n";
};

TEST_F(CliPipelineTest, CommandsPrintTheSummaryFirstAndTheirExactLines) {
    EXPECT_EQ(run({"stats"}).out, summary +
                                      "{'total': 0, 'avg_score': 0, 'approved': None, 'posted': None, 'pending': None, "
                                      "'rejected': None}\n");
    const CliRun generated = run({"generate", "--style", "tech", "--count", "3"});
    EXPECT_EQ(generated.status, 0);
    EXPECT_THAT(generated.out, StartsWith(summary));
    EXPECT_THAT(generated.out, ::testing::ContainsRegex("\n#1 \\[3[0-9]/40 APPROVED\\] "));
    EXPECT_THAT(generated.out, ::testing::ContainsRegex("\n#3 \\[3[0-9]/40 APPROVED\\] "));

    const CliRun stats = run({"stats"});
    EXPECT_THAT(stats.out, ::testing::ContainsRegex("\\{'total': 3, 'avg_score': [0-9.]+, 'approved': 3, 'posted': 0, "
                                                    "'pending': 3, 'rejected': 0\\}\n\\{'style': 'tech', 'count': 3, "
                                                    "'avg_score': [0-9]+\\.[0-9]+, 'posted': 0\\}\n$"));
    EXPECT_THAT(run({"queue"}).out, ::testing::ContainsRegex("^" + summary + "#3 \\[[0-9]+/40\\] .*\n#2 .*\n#1 .*\n$"));
    EXPECT_EQ(run({"approve", "1"}).out, summary + "approved #1\n");
    EXPECT_EQ(run({"reject", "2"}).out, summary + "rejected #2\n");
    EXPECT_THAT(run({"history", "--limit", "2"}).out,
                ::testing::ContainsRegex("^" + summary + "#3 \\[[0-9]+/40 pending\\] tech offline .*\n#2 \\[[0-9]+/40 "
                                                         "rejected\\] tech offline .*\n$"));
    // post fails when nothing was posted; a beat only when platforms were tried
    // and all failed, and a terminal user learns which command sets platforms.
    const CliRun unknown = run({"post", "99"});
    EXPECT_EQ(unknown.out, summary + "pipeline: failed - joke 99 not found\n");
    EXPECT_EQ(unknown.status, 1);
    run({"config", "set", "styles", "[\"tech\"]"});  // beats pick among the configured styles
    const std::string platforms_hint =
        "hint: choose where to post with: jestrel config set enabled_platforms '[\"twitter\"]'\n";
    const CliRun nowhere = run({"post", "1"});
    EXPECT_EQ(nowhere.out, summary + "pipeline: failed - no platforms enabled in Accounts\n");
    EXPECT_EQ(nowhere.err, platforms_hint);
    EXPECT_EQ(nowhere.status, 1);
    const CliRun idle_beat = run({"beat"});
    EXPECT_EQ(idle_beat.out, summary + "joke: 1\npipeline: failed - no platforms enabled in Accounts\n");
    EXPECT_EQ(idle_beat.err, platforms_hint);
    EXPECT_EQ(idle_beat.status, 0);
    // A network without its keys, and a picture without a Gemini key: each
    // message names a tab, so the terminal gets the command instead.
    run({"config", "set", "enabled_platforms", "[\"twitter\"]"});
    run({"config", "set", "dry_run", "false"});
    const CliRun keyless = run({"post", "1"});
    EXPECT_THAT(keyless.out, ::testing::HasSubstr("twitter: failed - missing credentials: "));
    EXPECT_THAT(keyless.err, ::testing::HasSubstr("hint: sign in with: jestrel connect PLATFORM"));
    run({"config", "set", "dry_run", "true"});
    run({"config", "set", "enabled_platforms", "[]"});
    EXPECT_THAT(run({"image", "1"}).err, ::testing::HasSubstr("hint: jestrel secrets set GEMINI_API_KEY\n"));

    const CliRun kit = run({"kit", "1", "--mark-posted"});
    EXPECT_THAT(kit.out, ::testing::ContainsRegex("\n\n#JestrelAI #Quipforge\n\n.*/cards/jestrel-1-.*\\.png\nmarked "
                                                  "#1 posted by hand\n$"));
    // A verdict on a posted joke leaves it posted (the history below still says so).
    for (const char* verdict : {"approve", "reject"}) {
        const CliRun posted = run({verdict, "1"});
        EXPECT_EQ(posted.status, 1) << verdict;
        EXPECT_EQ(posted.err, "joke 1 was already posted\n") << verdict;
    }
    EXPECT_THAT(run({"history", "--limit", "3"}).out, HasSubstr("\n#1 [" ));
    EXPECT_THAT(run({"history"}).out, ::testing::ContainsRegex("#1 \\[[0-9]+/40 posted\\]"));

    // A batch holds 1 to 10 jokes; a count past the machine's int is refused too,
    // not read as whatever its low 32 bits say (three).
    for (const char* count : {"0", "11", "4294967299"}) {
        const CliRun refused = run({"generate", "--style", "food", "--count", count});
        EXPECT_EQ(refused.status, 2) << count;
        EXPECT_THAT(refused.err, HasSubstr("jestrel: error: a batch holds 1 to 10 jokes\n")) << count;
    }
}

// Only the commands that draw start Qt's GUI side; with pictures off, posting
// and approving do not either. (Each test runs in a process of its own.)
TEST_F(CliPipelineTest, OnlyCommandsThatDrawStartQtsGui) {
    run({"config", "set", "image_mode", "off"});
    run({"generate", "--style", "tech", "--count", "2"});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"stats"}, {"queue"}, {"history"}, {"score", "A joke"}, {"approve", "1"}, {"post", "1"}, {"beat"}}) {
        run(args);
        EXPECT_EQ(QCoreApplication::instance(), nullptr) << args[0];
    }
    run({"config", "set", "image_mode", "card"});
    const CliRun card = run({"card", "2"});
    EXPECT_EQ(card.status, 0) << card.err;
    EXPECT_NE(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    EXPECT_THAT(card.out, HasSubstr("/cards/jestrel-2-"));
}

TEST_F(CliPipelineTest, FailuresAndBadArgumentsHaveTheirExitStatus) {
    std::filesystem::remove(home() / "jokes.db");
    const CliRun bad_style = run({"generate", "--style", "nope"});
    EXPECT_EQ(bad_style.status, 2);
    EXPECT_FALSE(std::filesystem::exists(home() / "jokes.db"));  // refused before the pipeline was built
    EXPECT_EQ(run({"approve", "one"}).status, 2);

    for (const char* verdict : {"approve", "reject"}) {
        const CliRun gone = run({verdict, "99"});
        EXPECT_EQ(gone.status, 1) << verdict;
        EXPECT_EQ(gone.err, "joke 99 not found\n") << verdict;
        EXPECT_EQ(gone.out, summary) << verdict;
    }
    const CliRun missing = run({"card", "99"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "joke 99 not found\n");
    EXPECT_EQ(missing.out, summary);
    EXPECT_EQ(run({"beat"}).out, summary + "joke: None\npipeline: failed - manual approval mode: jokes waiting for review\n");
    EXPECT_EQ(run({"punch-up", "1"}).err,
              "Punching up needs a writer. Start Ollama, or add an optional OpenAI / Anthropic key in Accounts. The "
              "offline writers' room cannot rewrite.\nhint: jestrel secrets set OPENAI_API_KEY (or "
              "ANTHROPIC_API_KEY), or start Ollama and: jestrel config set ai_provider ollama\n");
    const CliRun quiet_beat = run({"beat"});
    EXPECT_EQ(quiet_beat.status, 0);  // nothing to post on a normal day keeps cron quiet
}

// A joke of the user's own is cleaned, judged against the history and stored
// like a written one; what cannot be a joke is refused and nothing is stored.
TEST_F(CliPipelineTest, AddStoresTheUsersOwnJoke) {
    const CliRun added = run({"add", "  1. My \x1b[31mcode\x1b[0m has no bugs, only surprise features. #dev", "--style",
                              "tech"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_THAT(added.out,
                ::testing::ContainsRegex("^" + summary +
                                         "#1 \\[[0-9]+/40 (APPROVED|REJECTED)\\] My \\[31mcode\\[0m has no bugs, "
                                         "only surprise features\\.\n"));
    const JokeRow stored = *JestrelDatabase().get_joke(1);
    EXPECT_EQ(stored.source, "manual");
    EXPECT_EQ(stored.style, "tech");
    EXPECT_EQ(stored.status, stored.approved ? "pending" : "rejected");  // manual approval mode

    EXPECT_THAT(run({"add", "My [31mcode[0m has no bugs, only surprise features."}).out, HasSubstr("DUPLICATE"));
    for (const std::string& bad : {std::string("#just #tags"), std::string(501, 'x')}) {
        const CliRun refused = run({"add", bad});
        EXPECT_EQ(refused.status, 1);
        EXPECT_FALSE(refused.err.empty());
    }
    EXPECT_EQ(run({"add", "A fine joke", "--style", "mime"}).status, 2);
    EXPECT_EQ(JestrelDatabase().list_jokes().size(), 1u);
}

// Verdicts and failed results are coloured on a terminal (a real pseudo-terminal
// here) unless NO_COLOR or --color says otherwise; pipes never get escape codes.
TEST_F(CliPipelineTest, ColourOnlyOnATerminalOrWhenAsked) {
    const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
    if (!bin_dir) GTEST_SKIP() << "run through ctest, which says where the executables are";
    const std::string jestrel = std::string(bin_dir) + "/jestrel";
    const std::string green = "\x1b[38;5;" + std::to_string(cli::nearest_xterm_colour("#39D98A")) + "mAPPROVED\x1b[0m";
    EXPECT_EQ(green, "\x1b[38;5;78mAPPROVED\x1b[0m");

    // Output of the real program on a pseudo-terminal, with NO_COLOR set or not.
    const auto on_terminal = [&](std::vector<std::string> args, const char* no_color) {
        int master = -1;
        const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        if (child == 0) {
            if (no_color) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
            std::vector<char*> argv{const_cast<char*>(jestrel.c_str())};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(jestrel.c_str(), argv.data());
            ::_exit(127);
        }
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
        ::close(master);
        int status = 0;
        ::waitpid(child, &status, 0);
        return output;
    };
    EXPECT_THAT(on_terminal({"generate", "--count", "1", "--style", "tech"}, nullptr), HasSubstr(green));
    EXPECT_THAT(on_terminal({"generate", "--count", "1", "--style", "tech"}, "1"), Not(HasSubstr("\x1b[")));
    EXPECT_THAT(on_terminal({"--color=never", "generate", "--count", "1", "--style", "tech"}, nullptr),
                Not(HasSubstr("\x1b[")));

    // In-process, standard output is a string: no colour unless asked for.
    EXPECT_THAT(run({"generate", "--count", "1", "--style", "tech"}).out, Not(HasSubstr("\x1b[")));
    EXPECT_THAT(run({"generate", "--count", "1", "--style", "tech", "--color", "always"}).out, HasSubstr(green));
    const CliRun red = run({"--color=always", "post", "99"});
    EXPECT_EQ(red.out, summary + "\x1b[38;5;203mpipeline: failed - joke 99 not found\x1b[0m\n");
    EXPECT_EQ(run({"--color=sometimes", "queue"}).status, 2);
}

// --json prints one document for scripts in place of the lines and the summary.
TEST_F(CliPipelineTest, JsonDocumentsForScripts) {
    run({"generate", "--count", "2", "--style", "tech"});
    const auto document = [&](std::vector<std::string> args) {
        args.push_back("--json");
        const CliRun r = run(args);
        Json parsed = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << r.out;
        return parsed;
    };
    const Json queue = document({"queue"});
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]["id"], 2);
    EXPECT_EQ(queue[0]["status"], "pending");
    EXPECT_EQ(document({"history", "--limit", "1"}).size(), 1u);
    EXPECT_EQ(document({"stats"})["totals"]["total"], 2);
    const Json posted = document({"post", "1"});
    EXPECT_EQ(posted["joke_id"], 1);
    EXPECT_EQ(posted["results"][0]["platform"], "pipeline");
    EXPECT_EQ(posted["results"][0]["success"], false);
    EXPECT_EQ(posted["results"][0]["error"], "no platforms enabled in Accounts");
    EXPECT_TRUE(document({"beat"}).contains("results"));
    EXPECT_EQ(document({"accounts"})[0]["platform"], "twitter");
    EXPECT_EQ(document({"score", "My code has no bugs, only surprise features."})["total"].is_number(), true);
}

TEST_F(CliPipelineTest, ADryRunPostCountsAsPosted) {
    run({"generate", "--count", "1"});
    run({"config", "set", "enabled_platforms", "[\"twitter\"]"});
    const CliRun posted = run({"post", "1"});
    EXPECT_THAT(posted.out, HasSubstr("twitter: dry run"));
    EXPECT_EQ(posted.status, 0);
}

// The real executable draws a card with no display and no Qt platform at all:
// cards need nothing of Qt's GUI start-up.
TEST_F(CliPipelineTest, CardFromTheRealProgramWithoutAnyDisplay) {
    const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
    if (!bin_dir) GTEST_SKIP() << "run through ctest, which says where the executables are";
    const std::string binary = std::string(bin_dir) + "/jestrel";
    run({"add", "A card drawn in the dark: \u05e9\u05dc\u05d5\u05dd and caf\u00e9"});
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::close(out_pipe[0]);
        ::execl(binary.c_str(), binary.c_str(), "card", "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    std::string output;
    char buffer[512];
    for (ssize_t got; (got = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(got));
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << output;
    const std::filesystem::path card = home() / "cards" / "jestrel-1-a-card-drawn-in-the-dark-and-caf.png";
    EXPECT_THAT(output, HasSubstr(card.string() + "\n"));
    EXPECT_GT(std::filesystem::file_size(card), 10000u);
}

// The real executable, in the foreground until SIGTERM.
TEST_F(CliPipelineTest, ScheduleRunsUntilTerminated) {
    const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
    if (!bin_dir) GTEST_SKIP() << "run through ctest, which says where the executables are";
    const std::string binary = std::string(bin_dir) + "/jestrel";
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::close(out_pipe[0]);
        ::execl(binary.c_str(), binary.c_str(), "schedule", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    std::string output;
    char buffer[512];
    while (output.find("Scheduler started for ") == std::string::npos) {
        const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::kill(child, SIGTERM);
    for (ssize_t got; (got = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out_pipe[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The pre-flight warnings come before the scheduler starts.
    EXPECT_EQ(output, summary +
                          "Warning: Manual approval is on and no approved joke is waiting: beats will post nothing "
                          "until you approve jokes\n"
                          "Warning: Dry run is on: nothing will be published\n"
                          "Scheduler started for 10:00, 14:00, 20:00\nScheduler stopped\n");
}

}  // namespace
}  // namespace jestrel
