/*
 * Checks the log line format and the setup of the file handler. Each record must be a local
 * timestamp with milliseconds, a level name and the message. Arguments are rendered as the
 * expectations show: false as False, an empty optional as None. A message holding newlines or
 * control characters must stay on one line. The last test calls reset_logging_for_testing first,
 * because earlier tests leave a handler configured.
 */
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "jestrel/core/logging.h"
#include "tests/support/temp_home.h"

namespace jestrel::logging {
namespace {

TEST(LoggingTest, LinesCarryLocalTimeMillisecondsLevelAndMessage) {
    testing::TempDir dir;
    configure_logging_to(dir.path() / "jestrel.log");
    info("generated style=%s score=%s duplicate=%s", "tech", 31, false);
    warning("punch-up failed for style=%s: %s", std::string("pun"), std::optional<int>());
    info("literal %d and a spare %s", "x", "unused");
    const std::string log = testing::read_text(dir.path() / "jestrel.log");
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING) [^\n]*\n)");
    std::vector<std::string> messages;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        messages.push_back(it->str().substr(24));
    ASSERT_EQ(messages.size(), 3u) << log;
    EXPECT_EQ(messages[0], "INFO generated style=tech score=31 duplicate=False\n");
    EXPECT_EQ(messages[1], "WARNING punch-up failed for style=pun: None\n");
    // Only %s placeholders are filled: %d stays literal, "x" fills the one %s and the spare
    // argument is dropped.
    EXPECT_EQ(messages[2], "INFO literal %d and a spare x\n");
}

TEST(LoggingTest, OneRecordPerLineWhateverTheMessageHolds) {
    testing::TempDir dir;
    configure_logging_to(dir.path() / "jestrel.log");
    log(Level::ERROR, "post failed: %s", std::string("denied\n2026-01-01 00:00:00,000 INFO forged\x1b[2J\xe2\x80\xae"));
    const std::string log = testing::read_text(dir.path() / "jestrel.log");
    // The embedded newline must be written as the two characters \n, so the forged record never
    // starts a line of its own; control and format characters come out escaped too.
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(log.ends_with(
        " ERROR post failed: denied\\n2026-01-01 00:00:00,000 INFO forged\\x1b[2J\\u202e\n"))
        << log;
    reset_logging_for_testing();
}

class ConfigureLoggingTest : public testing::TempHomeTest {};

TEST_F(ConfigureLoggingTest, AttachesOneHandlerPerProcessAndAppends) {
    reset_logging_for_testing();
    std::filesystem::create_directories(home() / "logs");
    const auto log = home() / "logs" / "jestrel.log";
    testing::write_text(log, "earlier line\n");
    configure_logging();
    EXPECT_EQ(log_file(), log);
    configure_logging_to(home() / "other.log");
    configure_logging();  // a second pipeline keeps the handler it finds
    EXPECT_EQ(log_file(), home() / "other.log");
    configure_logging_to(log);
    info("hello %s", "there");
    const std::string content = testing::read_text(log);
    EXPECT_EQ(content.substr(0, 13), "earlier line\n");
    EXPECT_NE(content.find("INFO hello there\n"), std::string::npos);
    reset_logging_for_testing();
}

}  // namespace
}  // namespace jestrel::logging
