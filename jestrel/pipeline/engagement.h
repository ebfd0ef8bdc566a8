#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jestrel/core/engagement_store.h"
#include "jestrel/core/secrets.h"
#include "jestrel/social/base.h"

// Brings the audience's reactions home: finds the posts whose next reading is
// due, asks each network for their counters, and stores every reading. Used
// by the scheduler's tick, the window's start-up and `jestrel engagement fetch`,
// from any thread; one fetch runs at a time.
namespace jestrel {

// What one fetch did on one network.
struct NetworkFetch {
    std::string platform;
    int due = 0;
    int read = 0;    // readings stored, errors included
    int errors = 0;  // readings that carry an error
    int requests = 0;
    bool skipped = false;  // not connected: nothing asked
    std::optional<std::time_t> paused_until;  // a rate limit holds readings until then
    bool insights_refused = false;

    // "twitter: read 12 posts, 0 errors", "threads: not connected", ...
    std::string describe() const;
    Json to_json() const;
};

class EngagementTracker {
public:
    using Now = std::function<std::time_t()>;

    EngagementTracker(std::filesystem::path db_path, SocialManager& social, std::shared_ptr<SecretStore> secrets,
                      Now now = [] { return std::time(nullptr); });

    // Reads every due post of every read network (only `platform` when
    // given). A network that is not connected is skipped quietly; one that
    // hit a rate limit is left alone until the reset. Never throws for what a
    // network answers. When another fetch is running, returns nothing at once.
    std::vector<NetworkFetch> fetch_due(std::optional<std::string> platform = std::nullopt);

    EngagementStore& store() { return store_; }
    std::time_t now() const { return now_(); }

private:
    NetworkFetch fetch_network(const std::string& platform, const std::vector<DuePost>& due);

    EngagementStore store_;
    SocialManager& social_;
    std::shared_ptr<SecretStore> secrets_;
    Now now_;
    std::mutex running_;
    std::mutex state_;
    std::map<std::string, std::time_t> paused_until_;
};

}  // namespace jestrel
