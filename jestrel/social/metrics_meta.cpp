#include "jestrel/social/metrics_meta.h"

#include <algorithm>

#include "jestrel/core/text.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/social/metrics_x.h"
#include "jestrel/social/threads.h"
#include "jestrel/social/twitter.h"

namespace jestrel {

namespace {

// Graph's throttling codes: application (4), user (17), Page (32) and
// call-rate (613) limits.
bool is_rate_limit_code(int code) { return code == 4 || code == 17 || code == 32 || code == 613; }

// Minutes until access returns, from the business use case header when Graph
// sends one ({"<id>": [{"estimated_time_to_regain_access": 12, ...}]}).
std::optional<long long> minutes_to_regain(const net::HttpResponse& response) {
    const std::string header = response.header("x-business-use-case-usage");
    if (header.empty()) return std::nullopt;
    try {
        const Json usage = Json::parse(header);
        long long most = -1;
        for (const auto& [id, entries] : usage.items()) {
            if (!entries.is_array()) continue;
            for (const Json& e : entries)
                if (e.is_object() && e.contains("estimated_time_to_regain_access") &&
                    e["estimated_time_to_regain_access"].is_number_integer())
                    most = std::max(most, e["estimated_time_to_regain_access"].get<long long>());
        }
        if (most >= 0) return most;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<long long> summary_count(const Json& answer, std::string_view edge) {
    const auto e = answer.find(edge);
    if (e == answer.end() || !e->is_object()) return std::nullopt;
    const auto s = e->find("summary");
    if (s == e->end() || !s->is_object()) return std::nullopt;
    const auto n = s->find("total_count");
    if (n == s->end() || !n->is_number_integer()) return std::nullopt;
    return n->get<long long>();
}

std::optional<long long> member_number(const Json& answer, std::string_view key) {
    const auto n = answer.find(key);
    if (n == answer.end() || !n->is_number_integer()) return std::nullopt;
    return n->get<long long>();
}

std::optional<long long> value_of(const std::map<std::string, long long>& values, const std::string& name) {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::string shortened(std::string text) {
    if (text.size() > 240) text = text::shorten(text, 240);
    return text;
}

}  // namespace

GraphAnswer GraphMetricsReader::get(const std::string& node_path, net::Fields query, MetricsBatch& batch,
                                    std::time_t now) const {
    GraphAnswer answer;
    net::HttpRequest request;
    request.url = base_path() + node_path;
    query.emplace_back("access_token", token());
    request.query = std::move(query);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connector_.timeout);
    request.raise_for_status = false;
    request.log_failures = false;
    ++batch.requests;
    net::HttpResponse response;
    try {
        response = connector_.http().send(request);
    } catch (const std::exception& e) {
        // Transport messages name the host and path, never the query.
        answer.error = shortened(e.what());
        return answer;
    }
    answer.status = response.status;
    try {
        answer.json = response.json();
    } catch (const std::exception&) {
        answer.json = Json();
    }
    if (answer.json.is_object() && answer.json.contains("error") && answer.json["error"].is_object()) {
        const Json& error = answer.json["error"];
        if (error.contains("code") && error["code"].is_number_integer()) answer.error_code = error["code"].get<int>();
        answer.error = error.contains("message") && error["message"].is_string()
                           ? shortened(error["message"].get<std::string>())
                           : "refused (status " + std::to_string(response.status) + ")";
    } else if (response.status >= 400) {
        answer.error = "answered with status " + std::to_string(response.status);
    } else if (!answer.json.is_object()) {
        answer.error = "answered with something other than a JSON object";
    }
    if (response.status == 429 || is_rate_limit_code(answer.error_code)) {
        const auto minutes = minutes_to_regain(response);
        answer.rate_limited_until = now + (minutes ? std::max<long long>(*minutes, 1) * 60 : DEFAULT_RATE_LIMIT_PAUSE);
    }
    return answer;
}

std::map<std::string, long long> GraphMetricsReader::insight_values(const Json& answer) {
    std::map<std::string, long long> values;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return values;
    for (const Json& metric : *data) {
        if (!metric.is_object() || !metric.contains("name") || !metric["name"].is_string()) continue;
        const std::string name = metric["name"].get<std::string>();
        // Media insights carry "values": [{"value": n}]; some newer metrics a
        // "total_value": {"value": n}.
        if (const auto v = metric.find("values"); v != metric.end() && v->is_array() && !v->empty()) {
            const Json& last = v->back();
            if (last.is_object() && last.contains("value") && last["value"].is_number_integer())
                values[name] = last["value"].get<long long>();
        } else if (const auto t = metric.find("total_value"); t != metric.end() && t->is_object()) {
            if (t->contains("value") && (*t)["value"].is_number_integer()) values[name] = (*t)["value"].get<long long>();
        }
    }
    return values;
}

MetricsBatch GraphMetricsReader::read(const std::vector<PostToRead>& posts, std::time_t now) {
    MetricsBatch batch;
    for (const PostToRead& post : posts) {
        PostReading reading;
        reading.post_id = post.post_id;
        reading.age_minutes = post.age_minutes;
        reading.read_at = utc_timestamp(now);
        read_post(post, reading, batch, now);
        // A reading cut short by the limit is not kept: the post is read again
        // after the reset.
        if (batch.rate_limited_until) break;
        batch.readings.push_back(std::move(reading));
    }
    return batch;
}

// ---- Facebook ----

const std::vector<std::pair<std::string, std::string>> FacebookMetricsReader::INSIGHT_METRICS = {
    {"post_media_view", "views"},
    {"post_impressions_unique", "reach"},
    {"post_clicks", "clicks"},
};

std::string FacebookMetricsReader::base_path() const {
    return net::service_url(net::Service::Graph, std::string(net::META_GRAPH_VERSION));
}

std::string FacebookMetricsReader::token() const { return connector_.secrets()->get("FACEBOOK_PAGE_ACCESS_TOKEN"); }

void FacebookMetricsReader::read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch,
                                      std::time_t now) {
    const std::string node = "/" + net::percent_encode(post.remote_id);
    Json raw = Json::object();
    const GraphAnswer counts =
        get(node, {{"fields", "reactions.summary(total_count).limit(0),comments.summary(true).limit(0),shares"}},
            batch, now);
    if (counts.rate_limited_until) {
        batch.rate_limited_until = counts.rate_limited_until;
        return;
    }
    if (!counts.ok()) {
        reading.error = "Facebook: " + counts.error;
        return;
    }
    raw["post"] = counts.json;
    reading.likes = summary_count(counts.json, "reactions");
    reading.replies = summary_count(counts.json, "comments");
    // Graph leaves "shares" out of a post nobody has shared.
    reading.shares = 0;
    if (const auto s = counts.json.find("shares"); s != counts.json.end() && s->is_object())
        reading.shares = member_number(*s, "count").value_or(0);

    if (!batch.insights_refused) {
        for (const auto& [metric, figure] : INSIGHT_METRICS) {
            const GraphAnswer insight = get(node + "/insights", {{"metric", metric}}, batch, now);
            if (insight.rate_limited_until) {
                batch.rate_limited_until = insight.rate_limited_until;
                return;
            }
            if (insight.permission_missing()) {
                batch.insights_refused = true;
                break;
            }
            if (!insight.ok()) {
                // A retired or unknown metric: the others still count.
                raw["insights_errors"][metric] = insight.error;
                continue;
            }
            const auto value = value_of(insight_values(insight.json), metric);
            if (figure == "views") reading.views = value;
            if (figure == "reach") reading.reach = value;
            if (figure == "clicks") reading.clicks = value;
        }
    }
    reading.raw = raw.dump();
}

// ---- Instagram ----

std::string InstagramMetricsReader::base_path() const {
    return net::service_url(net::Service::Graph, std::string(net::META_GRAPH_VERSION));
}

std::string InstagramMetricsReader::token() const { return connector_.secrets()->get("INSTAGRAM_ACCESS_TOKEN"); }

void InstagramMetricsReader::read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch,
                                       std::time_t now) {
    const std::string node = "/" + net::percent_encode(post.remote_id);
    Json raw = Json::object();
    std::map<std::string, long long> values;
    bool have_insights = false;
    if (!batch.insights_refused) {
        GraphAnswer insight = get(node + "/insights", {{"metric", std::string(INSIGHT_METRICS)}}, batch, now);
        if (insight.rate_limited_until) {
            batch.rate_limited_until = insight.rate_limited_until;
            return;
        }
        if (insight.permission_missing()) {
            batch.insights_refused = true;
        } else if (insight.invalid_parameter()) {
            // One retired name fails the list: ask each metric on its own.
            std::string metrics(INSIGHT_METRICS);
            std::size_t start = 0;
            while (start <= metrics.size()) {
                const std::size_t comma = std::min(metrics.find(',', start), metrics.size());
                const std::string metric = metrics.substr(start, comma - start);
                start = comma + 1;
                const GraphAnswer one = get(node + "/insights", {{"metric", metric}}, batch, now);
                if (one.rate_limited_until) {
                    batch.rate_limited_until = one.rate_limited_until;
                    return;
                }
                if (!one.ok()) {
                    raw["insights_errors"][metric] = one.error;
                    continue;
                }
                raw["insights"][metric] = one.json;
                for (const auto& [k, v] : insight_values(one.json)) values[k] = v;
                have_insights = true;
            }
        } else if (insight.ok()) {
            raw["insights"] = insight.json;
            values = insight_values(insight.json);
            have_insights = true;
        } else {
            reading.error = "Instagram: " + insight.error;
            return;
        }
    }
    if (have_insights) {
        reading.views = value_of(values, "views");
        reading.reach = value_of(values, "reach");
        reading.likes = value_of(values, "likes");
        reading.replies = value_of(values, "comments");
        reading.shares = value_of(values, "shares");
        reading.saves = value_of(values, "saved");
        reading.raw = raw.dump();
        return;
    }
    // Without insights: the counters every viewer sees.
    const GraphAnswer counts = get(node, {{"fields", "like_count,comments_count"}}, batch, now);
    if (counts.rate_limited_until) {
        batch.rate_limited_until = counts.rate_limited_until;
        return;
    }
    if (!counts.ok()) {
        reading.error = "Instagram: " + counts.error;
        return;
    }
    raw["media"] = counts.json;
    reading.likes = member_number(counts.json, "like_count");
    reading.replies = member_number(counts.json, "comments_count");
    reading.raw = raw.dump();
}

// ---- Threads ----

std::string ThreadsMetricsReader::base_path() const {
    return net::service_url(net::Service::ThreadsGraph, std::string(ThreadsConnector::GRAPH_VERSION));
}

std::string ThreadsMetricsReader::token() const { return connector_.secrets()->get("THREADS_ACCESS_TOKEN"); }

void ThreadsMetricsReader::read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch,
                                     std::time_t now) {
    if (batch.insights_refused) {
        reading.error = "Threads: insights not allowed - reconnect to allow insights";
        return;
    }
    const std::string node = "/" + net::percent_encode(post.remote_id);
    const GraphAnswer insight = get(node + "/insights", {{"metric", std::string(INSIGHT_METRICS)}}, batch, now);
    if (insight.rate_limited_until) {
        batch.rate_limited_until = insight.rate_limited_until;
        return;
    }
    if (insight.permission_missing()) {
        batch.insights_refused = true;
        reading.error = "Threads: insights not allowed - reconnect to allow insights";
        return;
    }
    if (!insight.ok()) {
        reading.error = "Threads: " + insight.error;
        return;
    }
    // An empty set (a post Threads does not count yet, or a repost) leaves
    // every figure absent rather than zero.
    const auto values = insight_values(insight.json);
    reading.views = value_of(values, "views");
    reading.likes = value_of(values, "likes");
    reading.replies = value_of(values, "replies");
    reading.reposts = value_of(values, "reposts");
    reading.quotes = value_of(values, "quotes");
    reading.shares = value_of(values, "shares");
    reading.raw = insight.json.dump();
}

// ---- factory ----

std::unique_ptr<MetricsReader> make_metrics_reader(SocialConnector& connector) {
    const std::string name = connector.name();
    if (name == "twitter") {
        if (auto* x = dynamic_cast<TwitterConnector*>(&connector)) return std::make_unique<XMetricsReader>(*x);
        return nullptr;
    }
    if (name == "facebook") return std::make_unique<FacebookMetricsReader>(connector);
    if (name == "instagram") return std::make_unique<InstagramMetricsReader>(connector);
    if (name == "threads") return std::make_unique<ThreadsMetricsReader>(connector);
    return nullptr;
}

}  // namespace jestrel
