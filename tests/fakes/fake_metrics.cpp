#include "tests/fakes/fake_metrics.h"

#include <sstream>

namespace jestrel::testing {

namespace {

Reply graph_error(int code, const std::string& message, int status = 400) {
    return Reply::json({{"error", {{"message", message}, {"type", "OAuthException"}, {"code", code},
                                   {"fbtrace_id", "AbCdEf"}}}},
                       status);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) parts.push_back(item);
    return parts;
}

Json insight(const std::string& name, long long value) {
    return {{"name", name},
            {"period", "lifetime"},
            {"values", Json::array({{{"value", value}}})},
            {"title", name},
            {"id", "x/insights/" + name + "/lifetime"}};
}

}  // namespace

FakeMetrics::FakeMetrics()
    : x_url_(net::Service::XApi, x), graph_url_(net::Service::Graph, graph), threads_url_(net::Service::ThreadsGraph, threads) {
    x.on("GET", "/2/tweets", [this](const RecordedRequest& r) {
        const std::string auth = r.header("Authorization");
        if (auth.rfind("Bearer ", 0) != 0 && auth.rfind("OAuth ", 0) != 0)
            return Reply::json({{"title", "Unauthorized"}, {"status", 401}, {"detail", "Unauthorized"}}, 401);
        if (x_rate_limit_reset)
            return Reply{429, R"({"title":"Too Many Requests","detail":"Too Many Requests","status":429})",
                         "application/json", {{"x-rate-limit-reset", std::to_string(*x_rate_limit_reset)},
                                              {"x-rate-limit-remaining", "0"}}};
        const std::vector<std::string> ids = split(r.param("ids").value_or(""));
        if (ids.empty() || ids.size() > 100)
            return Reply::json({{"errors", Json::array({{{"parameters", {{"ids", Json::array()}}},
                                                         {"message", "The number of values in the `ids` query "
                                                                     "parameter list must be between 1 and 100"}}})},
                                {"title", "Invalid Request"},
                                {"detail", "One or more parameters to your request was invalid."}},
                               400);
        const std::string fields = r.param("tweet.fields").value_or("");
        const bool private_figures = fields.find("non_public_metrics") != std::string::npos;
        Json data = Json::array();
        Json errors = Json::array();
        for (const std::string& id : ids) {
            const auto it = x_posts.find(id);
            if (it == x_posts.end()) {
                errors.push_back({{"value", id},
                                  {"detail", "Could not find tweet with ids: [" + id + "]."},
                                  {"title", "Not Found Error"},
                                  {"resource_type", "tweet"},
                                  {"parameter", "ids"},
                                  {"resource_id", id},
                                  {"type", "https://api.twitter.com/2/problems/resource-not-found"}});
                continue;
            }
            const Json& m = it->second;
            Json post = {{"id", id}, {"text", "a joke"}, {"edit_history_tweet_ids", Json::array({id})}};
            post["public_metrics"] = {{"retweet_count", m.value("retweet_count", 0)},
                                      {"reply_count", m.value("reply_count", 0)},
                                      {"like_count", m.value("like_count", 0)},
                                      {"quote_count", m.value("quote_count", 0)},
                                      {"bookmark_count", m.value("bookmark_count", 0)},
                                      {"impression_count", m.value("impression_count", 0)}};
            if (private_figures) {
                post["non_public_metrics"] = {{"impression_count", m.value("impression_count", 0)},
                                              {"url_link_clicks", m.value("url_link_clicks", 0)},
                                              {"user_profile_clicks", 0}};
                post["organic_metrics"] = {{"impression_count", m.value("impression_count", 0)},
                                           {"like_count", m.value("like_count", 0)},
                                           {"reply_count", m.value("reply_count", 0)},
                                           {"retweet_count", m.value("retweet_count", 0)}};
            }
            data.push_back(post);
        }
        Json answer = Json::object();
        if (!data.empty()) answer["data"] = data;
        if (!errors.empty()) answer["errors"] = errors;
        return Reply::json(answer);
    });

    graph.on("GET", "/v25.0/[^/]+/insights", [this](const RecordedRequest& r) {
        const std::string id = r.path.substr(7, r.path.size() - 7 - 9);
        return insights(r, id, false);
    });
    graph.on("GET", "/v25.0/[^/]+", [this](const RecordedRequest& r) {
        if (!r.param("access_token")) return graph_error(104, "An access token is required to request this resource.");
        if (graph_rate_limit_minutes) return graph_error(4, "(#4) Application request limit reached", 403);
        const std::string id = r.path.substr(7);
        const std::string fields = r.param("fields").value_or("");
        if (const auto fb = facebook_posts.find(id); fb != facebook_posts.end()) {
            Json answer = {{"id", id}};
            answer["reactions"] = {{"data", Json::array()},
                                   {"summary", {{"total_count", fb->second.value("reactions", 0)},
                                                {"viewer_reaction", "NONE"}}}};
            answer["comments"] = {{"data", Json::array()},
                                  {"summary", {{"order", "ranked"}, {"total_count", fb->second.value("comments", 0)},
                                               {"can_comment", true}}}};
            // Graph leaves shares out until someone shares.
            if (fb->second.contains("shares")) answer["shares"] = {{"count", fb->second["shares"]}};
            return Reply::json(answer);
        }
        if (const auto ig = instagram_media.find(id); ig != instagram_media.end()) {
            Json answer = {{"id", id}};
            if (fields.find("like_count") != std::string::npos) answer["like_count"] = ig->second["likes"];
            if (fields.find("comments_count") != std::string::npos) answer["comments_count"] = ig->second["comments"];
            return Reply::json(answer);
        }
        return graph_error(100, "Unsupported get request. Object with ID '" + id +
                                    "' does not exist, cannot be loaded due to missing permissions, or does not "
                                    "support this operation.");
    });

    threads.on("GET", "/v1.0/[^/]+/insights", [this](const RecordedRequest& r) {
        const std::string id = r.path.substr(6, r.path.size() - 6 - 9);
        return insights(r, id, true);
    });
}

Reply FakeMetrics::insights(const RecordedRequest& r, const std::string& id, bool is_threads) {
    if (!r.param("access_token")) return graph_error(104, "An access token is required to request this resource.");
    if (graph_rate_limit_minutes) {
        Reply reply = graph_error(4, "(#4) Application request limit reached", 403);
        reply.headers.push_back(
            {"x-business-use-case-usage",
             Json{{"123", Json::array({{{"type", "pages"}, {"call_count", 100},
                                        {"estimated_time_to_regain_access", *graph_rate_limit_minutes}}})}}
                 .dump()});
        return reply;
    }
    if (!insights_allowed) return graph_error(10, "(#10) Application does not have permission for this action", 403);
    const std::vector<std::string> metrics = split(r.param("metric").value_or(""));
    if (metrics.empty())
        return graph_error(100, "(#100) The parameter metric is required");
    for (const std::string& metric : metrics)
        if (retired_metrics.count(metric))
            return graph_error(100, "(#100) metric[0] must be one of the following values: views, likes, replies");
    const std::map<std::string, long long>* values = nullptr;
    if (is_threads) {
        const auto it = threads_media.find(id);
        if (it == threads_media.end()) return graph_error(100, "Object does not exist");
        values = &it->second;
    } else if (const auto ig = instagram_media.find(id); ig != instagram_media.end()) {
        values = &ig->second;
    } else if (facebook_posts.count(id)) {
        values = &facebook_insights;
    } else {
        return graph_error(100, "Object does not exist");
    }
    Json data = Json::array();
    for (const std::string& metric : metrics)
        if (const auto v = values->find(metric); v != values->end()) data.push_back(insight(metric, v->second));
    return Reply::json({{"data", data}});
}

}  // namespace jestrel::testing
