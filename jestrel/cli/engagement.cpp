// The engagement commands of `jestrel`: read the posts' reactions now, show
// what a joke's posts did, and what the schedule has learnt about the styles.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "jestrel/cli/commands.h"
#include "jestrel/core/engagement_store.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/social/connectors.h"

namespace jestrel::cli {

namespace {

std::string fixed(double value, int decimals) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string percent(double share) { return fixed(share * 100.0, 1) + "%"; }

std::shared_ptr<JestrelPipeline> open_quiet_pipeline(CliContext& context) {
    auto pipeline = std::make_shared<JestrelPipeline>();
    pipeline->secrets()->set_notice_handler(
        [&err = context.io.err](const std::string& message) { err << message << std::endl; });
    return pipeline;
}

int fetch(const ParsedArgs& args, CliContext& context) {
    logging::configure_logging();
    std::optional<std::string> platform;
    if (args.has("--platform")) platform = args.text("--platform");
    auto pipeline = open_quiet_pipeline(context);
    const std::vector<NetworkFetch> results = pipeline->engagement().fetch_due(platform);
    if (args.flag("--json")) {
        Json document = Json::array();
        for (const NetworkFetch& r : results) document.push_back(r.to_json());
        print_json(document, context);
        return 0;
    }
    for (const NetworkFetch& r : results) context.io.out << r.describe() << "\n";
    return 0;
}

int show(const ParsedArgs& args, CliContext& context) {
    const long long joke_id = args.integer("ID");
    auto pipeline = open_quiet_pipeline(context);
    const std::optional<JokeRow> joke = pipeline->db().get_joke(joke_id);
    if (!joke) {
        context.io.err << "joke " << joke_id << " not found\n";
        return 1;
    }
    EngagementStore& store = pipeline->engagement().store();
    Json posts = Json::array();
    for (const PostRow& post : pipeline->db().list_posts(-1)) {
        if (post.joke_id != joke_id) continue;
        const std::vector<PostReading> readings = store.readings(post.id);
        const std::optional<double> rate = settled_rate(post.platform, readings);
        Json entry = {{"post_id", post.id},
                      {"platform", post.platform},
                      {"posted_at", post.posted_at},
                      {"success", post.success},
                      {"readings", readings.size()},
                      {"newest", readings.empty() ? Json(nullptr) : readings.back().to_json()},
                      {"settled_rate", rate ? Json(*rate) : Json(nullptr)}};
        posts.push_back(std::move(entry));
    }
    if (args.flag("--json")) {
        print_json(Json{{"joke_id", joke_id}, {"joke_text", joke->joke_text}, {"posts", posts}}, context);
        return 0;
    }
    context.io.out << "joke " << joke_id << ": " << text::escape_controls(joke->joke_text) << "\n";
    if (posts.empty()) context.io.out << "  not posted\n";
    for (const Json& post : posts) {
        context.io.out << "  " << platform_label(post["platform"].get<std::string>()) << " (post "
                       << post["post_id"].get<long long>() << ", " << post["posted_at"].get<std::string>() << "): ";
        const Json& newest = post["newest"];
        if (newest.is_null()) {
            context.io.out << "no reading yet\n";
            continue;
        }
        const auto number = [&](const char* key) {
            return newest[key].is_null() ? std::string("-") : std::to_string(newest[key].get<long long>());
        };
        if (!newest["error"].is_null()) {
            context.io.out << "error at " << newest["age_minutes"].get<long long>() / 60
                           << " h: " << text::escape_controls(newest["error"].get<std::string>()) << "\n";
            continue;
        }
        context.io.out << "at " << newest["age_minutes"].get<long long>() / 60 << " h views " << number("views")
                       << ", likes " << number("likes") << ", replies " << number("replies") << ", reposts "
                       << number("reposts") << ", shares " << number("shares") << ", interactions "
                       << newest["interactions"].get<long long>() << "; settled rate "
                       << (post["settled_rate"].is_null() ? std::string("not yet")
                                                          : percent(post["settled_rate"].get<double>()))
                       << "\n";
    }
    return 0;
}

int styles(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_quiet_pipeline(context);
    const LearningReport report = pipeline->learning(std::time(nullptr));
    if (args.flag("--json")) {
        print_json(learning_to_json(report), context);
        return 0;
    }
    const bool learn_threshold = [&] {
        const Json v = pipeline->settings()->get("learn_threshold", false);
        return v.is_boolean() ? v.get<bool>() : (v.is_string() && (v == "on" || v == "true" || v == "1"));
    }();
    context.io.out << "style               posts  wins  lift    80% interval      picked\n";
    for (const StyleRecord& s : report.styles) {
        std::string line = s.style;
        line.resize(std::max<std::size_t>(line.size(), 18), ' ');
        char row[160];
        std::snprintf(row, sizeof row, "  %5d %5d  %+.2f  [%+.2f, %+.2f]  %6s", s.posts, s.wins, s.adjusted_lift, s.low,
                      s.high, percent(s.pick_share).c_str());
        context.io.out << line << row << (s.pinned ? "  pinned" : "");
        if (s.threshold_shift != 0)
            context.io.out << "  threshold " << (s.threshold_shift > 0 ? "+" : "") << s.threshold_shift
                           << (learn_threshold ? "" : " (learn_threshold is off)");
        context.io.out << "\n";
    }
    for (const auto& [platform, settled] : report.network_settled) {
        const auto median = report.network_median.find(platform);
        context.io.out << platform_label(platform) << ": " << settled << " settled posts"
                       << (median == report.network_median.end()
                               ? std::string(" (needs 5 before it counts)")
                               : ", median rate " + percent(median->second))
                       << "\n";
    }
    return 0;
}

}  // namespace

std::vector<Command> engagement_commands() {
    std::vector<std::string> platforms;
    for (std::string_view key : READ_PLATFORMS) platforms.emplace_back(key);
    const Option platform{"--platform", "P", "read only this network", ValueType::Text, platforms};
    return {
        Command{"engagement",
                "read and show the reactions to posted jokes",
                {},
                {},
                {
                    Command{"fetch", "read the posts whose next reading is due", {}, {platform, json_option()}, {}, fetch},
                    Command{"show", "show each post of a joke with its newest reading",
                            {{"ID", "joke id", ValueType::Integer}}, {json_option()}, {}, show},
                },
                {}},
        Command{"styles", "what the audience says about each style, and how often the beat picks it", {},
                {json_option()}, {}, styles},
    };
}

}  // namespace jestrel::cli
