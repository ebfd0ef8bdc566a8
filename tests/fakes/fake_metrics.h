#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tests/fakes/fake_server.h"

// Stand-ins for the networks' reading endpoints, answering as their
// documentation says, refusals included:
//   X        GET /2/tweets?ids=...&tweet.fields=...   (at most 100 ids, user context)
//   Graph    GET /v25.0/{post-id}?fields=...           (Facebook post counters,
//                                                       Instagram like_count/comments_count)
//            GET /v25.0/{id}/insights?metric=...       (Facebook and Instagram insights)
//   Threads  GET /v1.0/{media-id}/insights?metric=...
// Every address of the three services points here for the object's life.
namespace jestrel::testing {

class FakeMetrics {
public:
    FakeMetrics();

    // X posts by id: {"like_count", "reply_count", ...} of public_metrics plus
    // "impression_count" for non_public_metrics.
    std::map<std::string, Json> x_posts;
    // Answer 429 with this reset time (epoch seconds) instead.
    std::optional<long long> x_rate_limit_reset;

    // Facebook posts by id: {"reactions": n, "comments": n, "shares": n (absent: none)}.
    std::map<std::string, Json> facebook_posts;
    // Instagram media by id: counters and insight values by metric name.
    std::map<std::string, std::map<std::string, long long>> instagram_media;
    // Threads media by id: insight values by metric name (an empty map answers
    // an empty insights set).
    std::map<std::string, std::map<std::string, long long>> threads_media;
    // Insight values of every Facebook post, by metric name.
    std::map<std::string, long long> facebook_insights = {
        {"post_media_view", 0}, {"post_impressions_unique", 0}, {"post_clicks", 0}};
    // Metric names Graph no longer knows: any request naming one fails whole.
    std::set<std::string> retired_metrics = {"post_impressions_unique"};
    // Whether the token may read insights (else Graph error 10).
    bool insights_allowed = true;
    // Graph and Threads answer error code 4 (application request limit) with
    // this estimated time to regain access, in minutes.
    std::optional<int> graph_rate_limit_minutes;

    FakeService x;
    FakeService graph;
    FakeService threads;

private:
    Reply insights(const RecordedRequest& r, const std::string& id, bool is_threads);

    ScopedServiceUrl x_url_;
    ScopedServiceUrl graph_url_;
    ScopedServiceUrl threads_url_;
};

}  // namespace jestrel::testing
