#pragma once

#include <string_view>
#include <vector>

#include "jestrel/social/metrics_reader.h"
#include "jestrel/social/twitter.h"

namespace jestrel {

// X: one post lookup (GET /2/tweets?ids=...) per hundred posts, signed the way
// the connector posts (the pasted keys, else the connected account's token).
class XMetricsReader : public MetricsReader {
public:
    explicit XMetricsReader(TwitterConnector& connector) : connector_(connector) {}

    std::string platform() const override { return "twitter"; }
    bool connected() const override;
    MetricsBatch read(const std::vector<PostToRead>& posts, std::time_t now) override;

private:
    net::HttpResponse lookup(const std::vector<const PostToRead*>& chunk, std::string_view fields) const;

    TwitterConnector& connector_;
};

}  // namespace jestrel
