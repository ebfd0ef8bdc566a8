#pragma once

#include <set>
#include <string>
#include <vector>

#include "jestrel/social/metrics_reader.h"

// Readers for the three Graph-style networks. Each post costs one or a few
// requests (the Graph API has no lookup of many posts' insights at once).
namespace jestrel {

// What one Graph request gave: the answer, or the network's error.
struct GraphAnswer {
    long status = 0;
    Json json;
    int error_code = 0;         // Graph's error.code; 0 when none
    std::string error;          // Graph's message, or what went wrong
    std::optional<std::time_t> rate_limited_until;

    bool ok() const { return error.empty() && !rate_limited_until; }
    // The token lacks a permission (Graph codes 10 and 200-299).
    bool permission_missing() const { return error_code == 10 || (error_code >= 200 && error_code < 300); }
    // An unknown or retired metric name (Graph code 100 on an insights call).
    bool invalid_parameter() const { return error_code == 100; }
};

class GraphMetricsReader : public MetricsReader {
public:
    explicit GraphMetricsReader(SocialConnector& connector) : connector_(connector) {}
    bool connected() const override { return connector_.is_configured(); }
    MetricsBatch read(const std::vector<PostToRead>& posts, std::time_t now) override;

protected:
    // Reads one post into `reading`; sets `batch.insights_refused` or the
    // rate limit as the answers say. Figures the network does not give stay
    // absent.
    virtual void read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch, std::time_t now) = 0;

    // GET base/version/node/edge with the query and the token.
    GraphAnswer get(const std::string& node_path, net::Fields query, MetricsBatch& batch, std::time_t now) const;
    // Insights values by metric name from a {"data": [{"name", "values": [{"value"}]}]} answer.
    static std::map<std::string, long long> insight_values(const Json& answer);

    virtual std::string base_path() const = 0;  // service address and version
    virtual std::string token() const = 0;

    SocialConnector& connector_;
};

// Facebook Page posts: reactions, comments and shares from the post itself
// (pages_read_engagement), then views, reach and clicks from its insights
// (read_insights), asked one metric at a time because a single retired name
// fails the whole request.
class FacebookMetricsReader : public GraphMetricsReader {
public:
    using GraphMetricsReader::GraphMetricsReader;
    std::string platform() const override { return "facebook"; }

    static const std::vector<std::pair<std::string, std::string>> INSIGHT_METRICS;  // metric -> figure

protected:
    void read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch, std::time_t now) override;
    std::string base_path() const override;
    std::string token() const override;
};

// Instagram media insights (instagram_manage_insights); without that
// permission the like and comment counts of the media itself.
class InstagramMetricsReader : public GraphMetricsReader {
public:
    using GraphMetricsReader::GraphMetricsReader;
    std::string platform() const override { return "instagram"; }

    static constexpr std::string_view INSIGHT_METRICS = "views,reach,likes,comments,shares,saved,total_interactions";

protected:
    void read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch, std::time_t now) override;
    std::string base_path() const override;
    std::string token() const override;
};

// Threads media insights (threads_manage_insights); Threads has no public
// counters to fall back on.
class ThreadsMetricsReader : public GraphMetricsReader {
public:
    using GraphMetricsReader::GraphMetricsReader;
    std::string platform() const override { return "threads"; }

    static constexpr std::string_view INSIGHT_METRICS = "views,likes,replies,reposts,quotes,shares";

protected:
    void read_post(const PostToRead& post, PostReading& reading, MetricsBatch& batch, std::time_t now) override;
    std::string base_path() const override;
    std::string token() const override;
};

}  // namespace jestrel
