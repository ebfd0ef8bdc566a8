#include "jestrel/social/connectors.h"

#include "jestrel/social/facebook.h"
#include "jestrel/social/instagram.h"
#include "jestrel/social/threads.h"
#include "jestrel/social/twitter.h"

namespace jestrel {

namespace {

template <typename Connector>
ConnectorEntry entry(std::string key) {
    return {std::move(key), [](std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                               std::shared_ptr<net::HttpTransport> http) -> std::unique_ptr<SocialConnector> {
                return std::make_unique<Connector>(std::move(settings), std::move(secrets), std::move(http));
            }};
}

}  // namespace

const std::vector<ConnectorEntry> CONNECTORS = {
    entry<TwitterConnector>("twitter"),
    entry<FacebookConnector>("facebook"),
    entry<InstagramConnector>("instagram"),
    entry<ThreadsConnector>("threads"),
};

const std::vector<std::pair<std::string, std::string>> PLATFORM_LABELS = {
    {"twitter", "X / Twitter"}, {"facebook", "Facebook Page"}, {"instagram", "Instagram"},
    {"threads", "Threads"},     {"tiktok", "TikTok"},
};

std::string platform_label(std::string_view key) {
    for (const auto& [k, label] : PLATFORM_LABELS)
        if (k == key) return label;
    return std::string(key);
}

}  // namespace jestrel
