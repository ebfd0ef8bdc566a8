#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/comedy/jestrel_reactor.h"
#include "jestrel/comedy/joke_engine.h"
#include "jestrel/comedy/offline_jokes.h"
#include "jestrel/core/text.h"

namespace jestrel {
namespace {

// Two jokes that the collection must carry word for word under their styles.
constexpr std::string_view GIVEN_ONE_LINER = "I bought a book on procrastination. It arrives whenever.";
constexpr std::string_view GIVEN_AUDIO_ENGINEER =
    "Mixing is just moving one fader until every other fader becomes wrong.";

bool contains(const std::array<std::string_view, 8>& jokes, std::string_view text) {
    for (std::string_view joke : jokes) {
        if (joke == text) return true;
    }
    return false;
}

// The whole collection against the bar a new user's first jokes must clear:
// the style table's keys in its order, length in code points, no hashtag or
// pictograph, distinct texts, and the Reactor's approval at its default
// threshold with no history. The two fixed jokes clear it too; none is exempt.
TEST(OfflineJokesTest, EveryJokeIsDistinctCleanAndClearsTheReactor) {
    const JestrelReactor reactor(30);
    std::set<std::string_view> seen;
    std::vector<std::string> collection;
    for (const OfflineStyle& entry : OFFLINE_JOKES) {
        collection.insert(collection.end(), entry.jokes.begin(), entry.jokes.end());
    }

    ASSERT_EQ(OFFLINE_JOKES.size(), STYLE_PROMPTS.size());
    for (std::size_t i = 0; i < OFFLINE_JOKES.size(); ++i) {
        const OfflineStyle& entry = OFFLINE_JOKES[i];
        EXPECT_EQ(entry.style, STYLE_PROMPTS[i].key);
        EXPECT_EQ(offline_jokes_for(entry.style), &entry);

        for (std::string_view joke : entry.jokes) {
            SCOPED_TRACE(std::string(entry.style) + ": " + std::string(joke));
            EXPECT_TRUE(seen.insert(joke).second) << "duplicate";
            ASSERT_EQ(text::drop_invalid_utf8(joke), joke) << "not valid UTF-8";

            std::size_t code_points = 0;
            bool pictograph = false;
            for (std::size_t pos = 0; pos < joke.size(); ++code_points) {
                const char32_t c = text::next_code_point(joke, pos);
                pictograph = pictograph || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF);
            }
            EXPECT_GE(code_points, 47u);
            EXPECT_LE(code_points, 143u);
            EXPECT_EQ(joke.find('#'), std::string_view::npos);
            EXPECT_FALSE(pictograph);
            EXPECT_EQ(joke.find('\n'), std::string_view::npos);

            const JestrelScore score = reactor.score(joke, {});
            EXPECT_GE(score.total(), 30) << score.summary();
            EXPECT_TRUE(score.approved()) << score.summary();

            // An offline batch is scored against the jokes picked before it, so no
            // joke may overlap another one's wording enough to cost originality.
            std::vector<std::string> others;
            for (const std::string& other : collection) {
                if (other != joke) others.push_back(other);
            }
            EXPECT_EQ(reactor.score(joke, others).originality, score.originality);
        }
    }
    EXPECT_EQ(seen.size(), 152u);

    EXPECT_TRUE(contains(offline_jokes_for("one_liner")->jokes, GIVEN_ONE_LINER));
    EXPECT_TRUE(contains(offline_jokes_for("audio_engineer")->jokes, GIVEN_AUDIO_ENGINEER));
    EXPECT_EQ(offline_jokes_for("stand_up"), nullptr);
    EXPECT_EQ(offline_jokes_for(""), nullptr);
    EXPECT_EQ(offline_jokes_for("One_Liner"), nullptr);
}

}  // namespace
}  // namespace jestrel
