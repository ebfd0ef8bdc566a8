#include <regex>

#include <gtest/gtest.h>

#include "jestrel/logging.h"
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
    EXPECT_EQ(messages[2], "INFO literal %d and a spare x\n");
}

class ConfigureLoggingTest : public testing::TempHomeTest {};

TEST_F(ConfigureLoggingTest, AttachesOneHandlerPerProcessAndAppends) {
    std::filesystem::create_directories(home() / "logs");
    testing::write_text(home() / "logs" / "jestrel.log", "earlier line\n");
    configure_logging();
    const auto first = log_file();
    configure_logging();  // a second pipeline shares the handler
    EXPECT_EQ(log_file(), first);
    ASSERT_TRUE(first.has_value());
    info("hello %s", "there");
    if (*first == home() / "logs" / "jestrel.log") {
        EXPECT_EQ(testing::read_text(*first).substr(0, 13), "earlier line\n");
    }
    EXPECT_NE(testing::read_text(*first).find("INFO hello there\n"), std::string::npos);
}

}  // namespace
}  // namespace jestrel::logging
