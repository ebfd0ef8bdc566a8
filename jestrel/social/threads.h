#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "jestrel/signin/oauth.h"
#include "jestrel/social/base.h"

// Threads through its Graph API: create a text container, pause, publish it.
// Always a text post; an image handed in is ignored. The test reads the user name.
// Credentials: THREADS_USER_ID and THREADS_ACCESS_TOKEN.
namespace jestrel {

class ThreadsConnector : public SocialConnector {
public:
    static constexpr std::string_view NAME = "threads";
    static constexpr std::string_view GRAPH_VERSION = "/v1.0";
    // Threads needs a moment between creating a container and publishing it.
    static constexpr std::chrono::milliseconds PUBLISH_PAUSE{2000};

    using SocialConnector::SocialConnector;

    std::string name() const override { return std::string(NAME); }

    // Threads refuses a text post longer than this many characters.
    static constexpr std::size_t MAX_TEXT_LENGTH = 500;
    std::optional<std::size_t> caption_limit() const override { return MAX_TEXT_LENGTH; }
    std::string display_name() const override { return "Threads"; }

    PostResult _publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) override;
    PostResult _verify() override;

    // The clock that decides whether the token is due for renewal (seconds since
    // the Unix epoch); tests set their own.
    TokenStore::Clock now = &TokenStore::system_now;

    // How the connector waits; tests replace it to run without pauses.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

}  // namespace jestrel
