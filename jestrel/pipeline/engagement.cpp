#include "jestrel/pipeline/engagement.h"

#include "jestrel/core/insights_access.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/social/metrics_reader.h"

namespace jestrel {

std::string NetworkFetch::describe() const {
    if (skipped) return platform + ": not connected";
    std::string line = platform + ": read " + std::to_string(read) + (read == 1 ? " post, " : " posts, ") +
                       std::to_string(errors) + (errors == 1 ? " error" : " errors");
    if (paused_until) line += " (rate limited until " + utc_timestamp(*paused_until) + ")";
    if (insights_refused) line += " (" + std::string(INSIGHTS_PARTIAL_NOTE) + ")";
    return line;
}

Json NetworkFetch::to_json() const {
    Json j = Json::object();
    j["platform"] = platform;
    j["due"] = due;
    j["read"] = read;
    j["errors"] = errors;
    j["requests"] = requests;
    j["skipped"] = skipped;
    j["rate_limited_until"] = paused_until ? Json(utc_timestamp(*paused_until)) : Json(nullptr);
    j["insights_refused"] = insights_refused;
    return j;
}

EngagementTracker::EngagementTracker(std::filesystem::path db_path, SocialManager& social,
                                     std::shared_ptr<SecretStore> secrets, Now now)
    : store_(std::move(db_path)), social_(social), secrets_(std::move(secrets)), now_(std::move(now)) {}

std::vector<NetworkFetch> EngagementTracker::fetch_due(std::optional<std::string> platform) {
    std::unique_lock running(running_, std::try_to_lock);
    if (!running.owns_lock()) return {};
    const std::time_t now = now_();
    const std::vector<DuePost> due = store_.due_posts(now, platform);
    std::vector<NetworkFetch> results;
    for (std::string_view key : READ_PLATFORMS) {
        if (platform && *platform != key) continue;
        std::vector<DuePost> mine;
        for (const DuePost& post : due)
            if (post.platform == key) mine.push_back(post);
        results.push_back(fetch_network(std::string(key), mine));
    }
    return results;
}

NetworkFetch EngagementTracker::fetch_network(const std::string& platform, const std::vector<DuePost>& due) {
    NetworkFetch result;
    result.platform = platform;
    result.due = static_cast<int>(due.size());
    SocialConnector* connector = social_.connectors.find(platform);
    std::unique_ptr<MetricsReader> reader = connector ? make_metrics_reader(*connector) : nullptr;
    if (!reader || !reader->connected()) {
        result.skipped = true;
        return result;
    }
    const std::time_t now = now_();
    {
        std::lock_guard lock(state_);
        if (const auto it = paused_until_.find(platform); it != paused_until_.end()) {
            if (now < it->second) {
                result.paused_until = it->second;
                return result;
            }
            paused_until_.erase(it);
        }
    }
    if (due.empty()) return result;

    std::vector<PostToRead> posts;
    for (const DuePost& post : due) posts.push_back({post.post_id, post.remote_id, post.age_minutes});
    MetricsBatch batch;
    try {
        batch = reader->read(posts, now);
    } catch (const std::exception& e) {
        // A reader failing outright (a credential that cannot be read) must not
        // stop the other networks.
        logging::warning("engagement %s: %s", platform, e.what());
        result.errors = 1;
        return result;
    }
    result.requests = batch.requests;
    for (const PostReading& reading : batch.readings) {
        store_.record(reading);
        ++result.read;
        if (reading.error) ++result.errors;
    }
    if (batch.rate_limited_until) {
        std::lock_guard lock(state_);
        paused_until_[platform] = *batch.rate_limited_until;
        result.paused_until = batch.rate_limited_until;
        logging::warning("engagement %s: rate limited until %s", platform, utc_timestamp(*batch.rate_limited_until));
    }
    // Whether the token may read insights is only learnt by asking; remember
    // the answer for the state line (a batch that never asked says nothing).
    if (!insights_token_name(platform).empty() && (batch.insights_refused || result.read > result.errors)) {
        try {
            note_insights_refused(*secrets_, platform, batch.insights_refused);
        } catch (const std::exception& e) {
            logging::warning("engagement %s: could not note the insights permission: %s", platform, e.what());
        }
    }
    result.insights_refused = batch.insights_refused;
    logging::info("engagement %s", result.describe());
    return result;
}

}  // namespace jestrel
