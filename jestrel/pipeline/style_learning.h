#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/engagement_store.h"

// Learning which styles land with the audience, from the stored readings.
//
// A post settles at 24 hours (X, Threads) or 72 hours (Facebook, Instagram):
// its rate is weighted interactions per view (per follower where views are not
// reported). Its lift compares that rate with the median of its network's last
// 30 settled posts; a joke's lift is the mean over its networks and it wins
// when that lift is above 0. Each style is then a Beta(1 + wins, 1 + losses)
// arm of a Thompson sampler; the beat draws its style from the resulting
// shares with a generator seeded from the date and the slot, so a rehearsal of
// the schedule sees the very style the beat will use.
namespace jestrel {

inline constexpr double LIFT_EPSILON = 0.001;
inline constexpr std::size_t MEDIAN_WINDOW = 30;
inline constexpr std::size_t FEWEST_SETTLED_PER_NETWORK = 5;
inline constexpr double PICK_FLOOR = 0.05;
inline constexpr double FULL_WEIGHT_DAYS = 60;  // older readings weigh less
inline constexpr int MOST_THRESHOLD_SHIFT = 2;
inline constexpr int SETTLED_FOR_THRESHOLD = 10;

// Age at which a network's post is judged, in minutes.
long long settle_age_minutes(std::string_view platform);

// A post's settled rate from its readings (oldest first): weighted
// interactions per view of the first successful reading at the settling age;
// nullopt while it is younger or when nothing says how many saw it.
std::optional<double> settled_rate(std::string_view platform, const std::vector<PostReading>& readings);

struct SettledPost : JokePost {
    std::string style;
    std::string joke_text;
    std::time_t posted = 0;
    double rate = 0;
    double lift = 0;
    int scores[4] = {0, 0, 0, 0};  // clarity, originality, laughs, brand
};

struct JokeLift {
    long long joke_id = 0;
    std::string style;
    std::string joke_text;
    std::time_t posted = 0;  // its first post
    double lift = 0;
    int posts = 0;
    int scores[4] = {0, 0, 0, 0};
};

struct StyleRecord {
    std::string style;
    int posts = 0;  // settled jokes
    int wins = 0;
    double weighted_wins = 0;
    double weighted_losses = 0;
    double adjusted_lift = 0;  // shrunk toward 0 by two imaginary average posts
    double low = 0;            // 80% interval of the adjusted lift
    double high = 0;
    double pick_share = 0;     // how often the beat now picks it
    int threshold_shift = 0;   // applied only with learn_threshold
    bool pinned = false;
};

struct ReactorPartAgreement {
    std::string part;  // clarity, originality, laughs, brand
    std::optional<double> correlation;  // Spearman's rank correlation with the lift
    int posts = 0;
};

struct LearningReport {
    std::vector<SettledPost> settled;             // networks with enough settled posts only
    std::map<std::string, double> network_median;  // rate, last 30 settled posts
    std::map<std::string, int> network_settled;    // all settled posts, counted per network
    std::vector<JokeLift> jokes;                   // best lift first
    std::vector<StyleRecord> styles;               // in configured order
    std::vector<ReactorPartAgreement> reactor;
};

// The whole learning over `readings` (successful readings; the store's
// settling_readings are enough) for the configured styles at `now`. Pure: same input, same report.
LearningReport learn_from_readings(const std::vector<ReadingOfJoke>& readings,
                                   const std::vector<std::string>& styles,
                                   const std::vector<std::string>& pinned, std::time_t now);

// The learning over what `store` holds, for the configured styles and the
// user's pinned ones (the `pinned_styles` setting). Reads; never writes.
LearningReport learn_styles(const SharedSettings& settings, const std::vector<std::string>& styles,
                            const EngagementStore& store, std::time_t now);

// The style a beat on `date` (YYYY-MM-DD) at `slot` (HH:MM) draws from the
// styles' pick shares. Pure; empty when there are no styles.
std::string style_for_beat(const std::vector<StyleRecord>& styles, std::string_view date, std::string_view slot);

// Probability that each arm's Beta(a, b) draw is the highest, by numeric
// integration (deterministic, unlike drawing).
std::vector<double> thompson_shares(const std::vector<std::pair<double, double>>& arms);

// Spearman's rank correlation (average ranks for ties); nullopt below 3 pairs
// or when either side is constant.
std::optional<double> rank_correlation(const std::vector<double>& a, const std::vector<double>& b);

double median(std::vector<double> values);

Json learning_to_json(const LearningReport& report);

}  // namespace jestrel
