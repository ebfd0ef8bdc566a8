#include <array>
#include <cmath>
#include <cstdio>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/timestamps.h"
#include "jestrel/pipeline/style_learning.h"

namespace jestrel {
namespace {

constexpr std::time_t NOW = 1780300800;  // 2026-06-01 08:00 UTC

// Readings made up for the learning: one settled reading per post.
class Audience {
public:
    // One joke of `style` posted `days_ago` on `platform`, with `interactions`
    // likes per 1000 views at the settling age.
    void post(const std::string& style, long long likes_per_thousand, std::string platform = "twitter",
              double days_ago = 3, std::array<int, 4> scores = {5, 5, 5, 5}) {
        ReadingOfJoke row;
        row.post_id = ++next_;
        row.joke_id = next_;
        row.platform = std::move(platform);
        row.style = style;
        row.joke_text = style + " joke " + std::to_string(next_);
        row.posted_at = utc_timestamp(NOW - static_cast<std::time_t>(days_ago * 86400));
        row.clarity = scores[0];
        row.originality = scores[1];
        row.laugh_potential = scores[2];
        row.brand_fit = scores[3];
        row.reading.post_id = row.post_id;
        row.reading.age_minutes = settle_age_minutes(row.platform);
        row.reading.views = 1000;
        row.reading.likes = likes_per_thousand;
        rows.push_back(row);
    }

    std::vector<ReadingOfJoke> rows;

private:
    long long next_ = 0;
};

const StyleRecord& style(const LearningReport& report, const std::string& key) {
    for (const StyleRecord& s : report.styles)
        if (s.style == key) return s;
    throw std::runtime_error("no style " + key);
}

TEST(StyleLearningTest, AStyleThatAlwaysWinsIsPickedFarMoreOftenAndTwoPostsStayNearThePrior) {
    Audience audience;
    for (int i = 0; i < 20; ++i) audience.post("one_liner", 80);        // always above the median
    for (int i = 0; i < 20; ++i) audience.post("observational", 10 + i % 3);
    audience.post("audio_engineer", 90);
    audience.post("audio_engineer", 90);
    const LearningReport report =
        learn_from_readings(audience.rows, {"one_liner", "observational", "audio_engineer"}, {}, NOW);

    const StyleRecord& winner = style(report, "one_liner");
    const StyleRecord& loser = style(report, "observational");
    const StyleRecord& newcomer = style(report, "audio_engineer");
    EXPECT_EQ(winner.posts, 20);
    EXPECT_EQ(winner.wins, 20);
    EXPECT_GT(winner.low, 0);  // the interval excludes 0
    EXPECT_GT(winner.pick_share, 0.6);
    EXPECT_GT(winner.pick_share, 4 * loser.pick_share);
    EXPECT_GE(loser.pick_share, PICK_FLOOR - 1e-9);  // never starved
    // Two good posts: its lift is pulled halfway back to nothing special, its
    // arm has barely left Beta(1, 1), and it is picked far less than the
    // proven style, though more than the proven loser.
    EXPECT_EQ(newcomer.wins, 2);
    double raw_lift = 0;
    for (const JokeLift& joke : report.jokes)
        if (joke.style == "audio_engineer") raw_lift += joke.lift / 2;
    EXPECT_NEAR(newcomer.adjusted_lift, raw_lift / 2, 1e-9);
    EXPECT_GT(newcomer.high - newcomer.low, 3 * (winner.high - winner.low));
    EXPECT_LT(newcomer.pick_share, winner.pick_share / 2);
    EXPECT_GT(newcomer.pick_share, loser.pick_share);
    double total = 0;
    for (const StyleRecord& s : report.styles) total += s.pick_share;
    EXPECT_NEAR(total, 1.0, 1e-9);
    // Ten settled posts and an interval clear of 0 would move its threshold,
    // by no more than 2 points.
    EXPECT_LT(winner.threshold_shift, 0);
    EXPECT_GE(winner.threshold_shift, -MOST_THRESHOLD_SHIFT);
    EXPECT_EQ(newcomer.threshold_shift, 0);
}

TEST(StyleLearningTest, LiftIsAgainstTheNetworksMedianAndSmallNetworksAreLeftOut) {
    Audience audience;
    for (long long rate : {10, 20, 30, 40, 50}) audience.post("one_liner", rate, "threads");
    for (long long rate : {10, 90, 90, 90}) audience.post("one_liner", rate, "facebook");  // only 4 settled
    audience.post("one_liner", 500, "threads", /*days_ago=*/0.5);  // not settled yet (24 h)
    audience.rows.back().reading.age_minutes = 60;
    const LearningReport report = learn_from_readings(audience.rows, {"one_liner"}, {}, NOW);

    EXPECT_EQ(report.network_settled.at("threads"), 5);
    EXPECT_EQ(report.network_settled.at("facebook"), 4);
    EXPECT_FALSE(report.network_median.count("facebook"));
    EXPECT_DOUBLE_EQ(report.network_median.at("threads"), 0.030);
    ASSERT_EQ(report.settled.size(), 5u);
    EXPECT_NEAR(report.settled.back().lift, std::log((0.050 + LIFT_EPSILON) / (0.030 + LIFT_EPSILON)), 1e-12);
    EXPECT_EQ(style(report, "one_liner").posts, 5);
}

TEST(StyleLearningTest, OldReadingsWeighLessAndPinnedStylesKeepAnEvenShare) {
    Audience audience;
    for (int i = 0; i < 10; ++i) audience.post("observational", 10 + i % 2);
    for (int i = 0; i < 10; ++i) audience.post("one_liner", 90, "twitter", /*days_ago=*/300);  // wins, long ago
    const LearningReport report =
        learn_from_readings(audience.rows, {"one_liner", "observational", "tech"}, {"tech"}, NOW);
    const StyleRecord& old_winner = style(report, "one_liner");
    EXPECT_EQ(old_winner.wins, 10);
    EXPECT_LT(old_winner.weighted_wins, 1.0);  // 240 days past full weight: a sixteenth each
    EXPECT_GE(style(report, "tech").pick_share, 1.0 / 3 - 1e-9);
}

TEST(StyleLearningTest, TheBeatsStyleIsAPureFunctionOfDateAndSlotThatFollowsTheShares) {
    std::vector<StyleRecord> styles(3);
    styles[0].style = "a";
    styles[0].pick_share = 0.7;
    styles[1].style = "b";
    styles[1].pick_share = 0.25;
    styles[2].style = "c";
    styles[2].pick_share = 0.05;
    EXPECT_EQ(style_for_beat(styles, "2026-06-01", "10:00"), style_for_beat(styles, "2026-06-01", "10:00"));
    std::map<std::string, int> picked;
    int beats = 0;
    for (int day = 1; day <= 28; ++day)
        for (int hour = 0; hour < 24; ++hour) {
            char date[16], slot[8];
            std::snprintf(date, sizeof date, "2026-02-%02d", day);
            std::snprintf(slot, sizeof slot, "%02d:00", hour);
            ++picked[style_for_beat(styles, date, slot)];
            ++beats;
        }
    EXPECT_NEAR(picked["a"] / double(beats), 0.70, 0.05);
    EXPECT_NEAR(picked["b"] / double(beats), 0.25, 0.05);
    EXPECT_NEAR(picked["c"] / double(beats), 0.05, 0.03);
    EXPECT_EQ(style_for_beat({}, "2026-06-01", "10:00"), "");
}

TEST(StyleLearningTest, ThompsonSharesAndRankCorrelation) {
    const auto even = thompson_shares({{1, 1}, {1, 1}});
    EXPECT_NEAR(even[0], 0.5, 1e-6);
    const auto skewed = thompson_shares({{21, 1}, {1, 21}});
    EXPECT_GT(skewed[0], 0.999);

    EXPECT_NEAR(*rank_correlation({1, 2, 3, 4}, {10, 20, 30, 40}), 1.0, 1e-12);
    EXPECT_NEAR(*rank_correlation({1, 2, 3, 4}, {4, 3, 2, 1}), -1.0, 1e-12);
    EXPECT_NEAR(*rank_correlation({1, 1, 2, 3}, {5, 6, 7, 8}), *rank_correlation({1.5, 1.5, 3, 4}, {1, 2, 3, 4}),
                1e-12);  // ties take their average rank
    EXPECT_FALSE(rank_correlation({1, 2}, {1, 2}).has_value());
    EXPECT_FALSE(rank_correlation({3, 3, 3}, {1, 2, 3}).has_value());
}

TEST(StyleLearningTest, TheReactorsPartsAreRankedAgainstTheAudience) {
    Audience audience;
    for (int i = 0; i < 8; ++i) audience.post("one_liner", 10 + 10 * i, "twitter", 3, {i, 8 - i, 5, 5});
    const LearningReport report = learn_from_readings(audience.rows, {"one_liner"}, {}, NOW);
    ASSERT_EQ(report.reactor.size(), 4u);
    EXPECT_NEAR(*report.reactor[0].correlation, 1.0, 1e-12);   // clarity follows the audience
    EXPECT_NEAR(*report.reactor[1].correlation, -1.0, 1e-12);  // originality runs against it
    EXPECT_FALSE(report.reactor[2].correlation.has_value());   // all the same: says nothing
    EXPECT_EQ(report.reactor[0].posts, 8);
    EXPECT_EQ(report.jokes.front().joke_id, 8);  // best lift first
}

}  // namespace
}  // namespace jestrel
