#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/buildinfo.h"
#include "jestrel/cli.h"
#include "jestrel/config.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::HasSubstr;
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

}  // namespace
}  // namespace jestrel
