#include "jestrel/pipeline/style_learning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>

#include "jestrel/core/timestamps.h"

namespace jestrel {

namespace {

constexpr double Z_80 = 1.2816;
// Two imaginary posts of lift 0 pull a style with few posts toward "no better
// than usual", so that one lucky post does not make a favourite.
constexpr double PRIOR_POSTS = 2;
constexpr double PRIOR_SPREAD = 0.5;
constexpr int GRID = 1000;

double age_weight(std::time_t posted, std::time_t now) {
    const double days = std::difftime(now, posted) / 86400.0;
    if (days <= FULL_WEIGHT_DAYS) return 1.0;
    return std::pow(0.5, (days - FULL_WEIGHT_DAYS) / FULL_WEIGHT_DAYS);
}

std::vector<SettledPost> settle(const std::vector<ReadingOfJoke>& readings) {
    std::vector<SettledPost> settled;
    std::set<long long> done;
    for (const ReadingOfJoke& row : readings) {
        if (done.count(row.post_id)) continue;
        if (row.reading.age_minutes < settle_age_minutes(row.platform)) continue;
        const std::optional<long long> audience = row.reading.audience();
        if (!audience) continue;
        const std::optional<std::time_t> posted = parse_timestamp(row.posted_at);
        if (!posted) continue;
        SettledPost post;
        static_cast<JokePost&>(post) = row;
        post.style = row.style;
        post.joke_text = row.joke_text;
        post.posted = *posted;
        post.rate = static_cast<double>(row.reading.interactions()) / static_cast<double>(*audience);
        post.scores[0] = row.clarity;
        post.scores[1] = row.originality;
        post.scores[2] = row.laugh_potential;
        post.scores[3] = row.brand_fit;
        settled.push_back(std::move(post));
        done.insert(row.post_id);
    }
    return settled;
}

std::vector<double> ranks(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
        const double average = (static_cast<double>(i) + static_cast<double>(j)) / 2.0 + 1.0;
        for (std::size_t k = i; k <= j; ++k) out[order[k]] = average;
        i = j + 1;
    }
    return out;
}

// Shares with every style's floor: 5%, or an even share for a pinned one.
void apply_floors(std::vector<StyleRecord>& styles, const std::vector<double>& raw) {
    const double even = styles.empty() ? 0 : 1.0 / static_cast<double>(styles.size());
    std::vector<double> floors;
    for (const StyleRecord& s : styles) floors.push_back(s.pinned ? even : std::min(PICK_FLOOR, even));
    const double floor_sum = std::accumulate(floors.begin(), floors.end(), 0.0);
    for (std::size_t i = 0; i < styles.size(); ++i)
        styles[i].pick_share = floor_sum >= 1.0 ? floors[i] / floor_sum : floors[i] + (1.0 - floor_sum) * raw[i];
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

long long settle_age_minutes(std::string_view platform) {
    return platform == "facebook" || platform == "instagram" ? SLOW_SETTLE_MINUTES : FAST_SETTLE_MINUTES;
}

std::optional<double> settled_rate(std::string_view platform, const std::vector<PostReading>& readings) {
    for (const PostReading& r : readings) {
        if (r.error || r.age_minutes < settle_age_minutes(platform)) continue;
        const std::optional<long long> audience = r.audience();
        if (!audience) continue;
        return static_cast<double>(r.interactions()) / static_cast<double>(*audience);
    }
    return std::nullopt;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::optional<double> rank_correlation(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.size() < 3) return std::nullopt;
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    const double n = static_cast<double>(a.size());
    const double mean = (n + 1) / 2;
    double cov = 0, va = 0, vb = 0;
    for (std::size_t i = 0; i < ra.size(); ++i) {
        cov += (ra[i] - mean) * (rb[i] - mean);
        va += (ra[i] - mean) * (ra[i] - mean);
        vb += (rb[i] - mean) * (rb[i] - mean);
    }
    if (va == 0 || vb == 0) return std::nullopt;
    return cov / std::sqrt(va * vb);
}

std::vector<double> thompson_shares(const std::vector<std::pair<double, double>>& arms) {
    const std::size_t n = arms.size();
    std::vector<double> shares(n, 0.0);
    if (n == 0) return shares;
    if (n == 1) return {1.0};
    const double dx = 1.0 / GRID;
    std::vector<std::vector<double>> pdf(n, std::vector<double>(GRID));
    std::vector<std::vector<double>> cdf(n, std::vector<double>(GRID));
    for (std::size_t i = 0; i < n; ++i) {
        const auto [a, b] = arms[i];
        const double log_beta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
        double total = 0;
        for (int k = 0; k < GRID; ++k) {
            const double x = (k + 0.5) * dx;
            pdf[i][k] = std::exp((a - 1) * std::log(x) + (b - 1) * std::log1p(-x) - log_beta) * dx;
            total += pdf[i][k];
        }
        double running = 0;
        for (int k = 0; k < GRID; ++k) {
            pdf[i][k] /= total;
            cdf[i][k] = running + pdf[i][k] / 2;  // the middle of cell k
            running += pdf[i][k];
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < GRID; ++k) {
            double others = 1;
            for (std::size_t j = 0; j < n && others > 0; ++j)
                if (j != i) others *= cdf[j][k];
            shares[i] += pdf[i][k] * others;
        }
    const double sum = std::accumulate(shares.begin(), shares.end(), 0.0);
    for (double& s : shares) s = sum > 0 ? s / sum : 1.0 / static_cast<double>(n);
    return shares;
}

LearningReport learn_from_readings(const std::vector<ReadingOfJoke>& readings, const std::vector<std::string>& styles,
                                   const std::vector<std::string>& pinned, std::time_t now) {
    LearningReport report;
    std::vector<SettledPost> all = settle(readings);
    std::sort(all.begin(), all.end(), [](const SettledPost& a, const SettledPost& b) {
        return a.posted != b.posted ? a.posted < b.posted : a.post_id < b.post_id;
    });
    std::map<std::string, std::vector<double>> rates;
    for (const SettledPost& post : all) rates[post.platform].push_back(post.rate);
    for (auto& [platform, list] : rates) {
        report.network_settled[platform] = static_cast<int>(list.size());
        if (list.size() < FEWEST_SETTLED_PER_NETWORK) continue;
        const std::size_t from = list.size() > MEDIAN_WINDOW ? list.size() - MEDIAN_WINDOW : 0;
        report.network_median[platform] = median(std::vector<double>(list.begin() + static_cast<long>(from), list.end()));
    }
    for (SettledPost& post : all) {
        const auto m = report.network_median.find(post.platform);
        if (m == report.network_median.end()) continue;
        post.lift = std::log((post.rate + LIFT_EPSILON) / (m->second + LIFT_EPSILON));
        report.settled.push_back(post);
    }

    std::map<long long, JokeLift> jokes;
    for (const SettledPost& post : report.settled) {
        JokeLift& joke = jokes[post.joke_id];
        if (joke.posts == 0) {
            joke.joke_id = post.joke_id;
            joke.style = post.style;
            joke.joke_text = post.joke_text;
            joke.posted = post.posted;
            std::copy(std::begin(post.scores), std::end(post.scores), std::begin(joke.scores));
        }
        joke.lift += post.lift;
        ++joke.posts;
    }
    for (auto& [id, joke] : jokes) {
        joke.lift /= joke.posts;
        report.jokes.push_back(joke);
    }
    std::sort(report.jokes.begin(), report.jokes.end(),
              [](const JokeLift& a, const JokeLift& b) { return a.lift != b.lift ? a.lift > b.lift : a.joke_id < b.joke_id; });

    std::vector<std::pair<double, double>> arms;
    for (const std::string& style : styles) {
        StyleRecord record;
        record.style = style;
        record.pinned = std::find(pinned.begin(), pinned.end(), style) != pinned.end();
        std::vector<double> lifts;
        for (const JokeLift& joke : report.jokes) {
            if (joke.style != style) continue;
            const double w = age_weight(joke.posted, now);
            ++record.posts;
            lifts.push_back(joke.lift);
            if (joke.lift > 0) {
                ++record.wins;
                record.weighted_wins += w;
            } else {
                record.weighted_losses += w;
            }
        }
        const double n = static_cast<double>(lifts.size());
        const double sum = std::accumulate(lifts.begin(), lifts.end(), 0.0);
        record.adjusted_lift = sum / (n + PRIOR_POSTS);
        // The spread of a few posts says little: it is blended with a prior
        // spread worth two posts.
        double ss = 0;
        if (!lifts.empty()) {
            const double mean = sum / n;
            for (double l : lifts) ss += (l - mean) * (l - mean);
        }
        const double spread = std::sqrt((PRIOR_POSTS * PRIOR_SPREAD * PRIOR_SPREAD + ss) /
                                        (PRIOR_POSTS + std::max(n - 1, 0.0)));
        const double half = Z_80 * spread / std::sqrt(n + PRIOR_POSTS);
        record.low = record.adjusted_lift - half;
        record.high = record.adjusted_lift + half;
        if (record.posts >= SETTLED_FOR_THRESHOLD && (record.low > 0 || record.high < 0)) {
            // A style that clearly lands may pass with a little less; one that
            // clearly falls flat needs a little more. Never more than 2 points.
            const int size = std::fabs(record.adjusted_lift) >= 0.5 ? MOST_THRESHOLD_SHIFT : 1;
            record.threshold_shift = record.low > 0 ? -size : size;
        }
        arms.emplace_back(1 + record.weighted_wins, 1 + record.weighted_losses);
        report.styles.push_back(std::move(record));
    }
    apply_floors(report.styles, thompson_shares(arms));

    static const char* PARTS[] = {"clarity", "originality", "laughs", "brand"};
    std::vector<double> lift_values;
    for (const JokeLift& joke : report.jokes) lift_values.push_back(joke.lift);
    for (int part = 0; part < 4; ++part) {
        std::vector<double> scores;
        for (const JokeLift& joke : report.jokes) scores.push_back(joke.scores[part]);
        report.reactor.push_back({PARTS[part], rank_correlation(scores, lift_values), static_cast<int>(scores.size())});
    }
    return report;
}

LearningReport learn_styles(const SharedSettings& settings, const std::vector<std::string>& styles,
                            const EngagementStore& store, std::time_t now) {
    std::vector<std::string> pinned;
    const Json configured = settings.get("pinned_styles");
    if (configured.is_array())
        for (const Json& key : configured)
            if (key.is_string()) pinned.push_back(key.get<std::string>());
    return learn_from_readings(store.settling_readings(), styles, pinned, now);
}

std::string style_for_beat(const std::vector<StyleRecord>& styles, std::string_view date, std::string_view slot) {
    if (styles.empty()) return {};
    const std::uint64_t seed = fnv1a(std::string(date) + " " + std::string(slot));
    const double u = static_cast<double>(splitmix64(seed) >> 11) * 0x1.0p-53;
    double running = 0;
    for (const StyleRecord& s : styles) {
        running += s.pick_share;
        if (u < running) return s.style;
    }
    return styles.back().style;
}

Json learning_to_json(const LearningReport& report) {
    Json j = Json::object();
    j["networks"] = Json::array();
    for (const auto& [platform, settled] : report.network_settled) {
        const auto m = report.network_median.find(platform);
        j["networks"].push_back({{"platform", platform},
                                 {"settled_posts", settled},
                                 {"median_rate", m == report.network_median.end() ? Json(nullptr) : Json(m->second)}});
    }
    j["styles"] = Json::array();
    for (const StyleRecord& s : report.styles)
        j["styles"].push_back({{"style", s.style},
                               {"posts", s.posts},
                               {"wins", s.wins},
                               {"adjusted_lift", s.adjusted_lift},
                               {"interval_80", {s.low, s.high}},
                               {"pick_share", s.pick_share},
                               {"pinned", s.pinned},
                               {"threshold_shift", s.threshold_shift}});
    j["reactor"] = Json::array();
    for (const ReactorPartAgreement& r : report.reactor)
        j["reactor"].push_back({{"part", r.part},
                                {"rank_correlation", r.correlation ? Json(*r.correlation) : Json(nullptr)},
                                {"posts", r.posts}});
    return j;
}

}  // namespace jestrel
