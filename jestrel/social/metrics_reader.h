#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jestrel/core/engagement_store.h"
#include "jestrel/social/base.h"

// Reading a network's counters for our own posts. One reader per network, made
// over that network's connector so that it uses the same credentials, transport
// and time limit as posting:
//
//     auto reader = make_metrics_reader(social.connector("twitter"));
//     MetricsBatch batch = reader->read(posts, std::time(nullptr));
//
// A reader never throws for what a network answers: a refusal becomes the error
// of that post's reading; a rate limit ends the batch and says until when.
namespace jestrel {

struct PostToRead {
    long long post_id = 0;
    std::string remote_id;
    long long age_minutes = 0;
};

struct MetricsBatch {
    // One reading per post read, in the order asked; errors included. Posts
    // after a rate limit are left out, to be read after the reset.
    std::vector<PostReading> readings;
    // Set when the network asked us to stop: no more readings before then.
    std::optional<std::time_t> rate_limited_until;
    // The token may post but not read insights: figures came from the public
    // counters only, until the user reconnects and allows insights.
    bool insights_refused = false;
    int requests = 0;
};

class MetricsReader {
public:
    virtual ~MetricsReader() = default;
    virtual std::string platform() const = 0;
    // Whether the network has the credentials to read at all.
    virtual bool connected() const = 0;
    // Reads the posts; `now` stamps the readings.
    virtual MetricsBatch read(const std::vector<PostToRead>& posts, std::time_t now) = 0;
};

// The reader for the connector's network; nullptr for one we cannot read.
std::unique_ptr<MetricsReader> make_metrics_reader(SocialConnector& connector);

// The most post ids X takes in one lookup.
inline constexpr std::size_t X_IDS_PER_REQUEST = 100;
// How long a network that gave no reset time is left alone after a rate limit.
inline constexpr std::time_t DEFAULT_RATE_LIMIT_PAUSE = 60 * 60;

}  // namespace jestrel
