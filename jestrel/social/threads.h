#pragma once

#include "jestrel/core/token_store.h"
#include "jestrel/social/base.h"

// Threads through its Graph API: create a text container, wait until Threads has
// processed it, publish it.
// Always a text post; an image handed in is ignored. The test reads the user name.
// Credentials: THREADS_USER_ID and THREADS_ACCESS_TOKEN.
namespace jestrel {

class ThreadsConnector : public SocialConnector {
public:
    static constexpr std::string_view NAME = "threads";
    static constexpr std::string_view GRAPH_VERSION = "/v1.0";

    using SocialConnector::SocialConnector;

    std::string name() const override { return std::string(NAME); }

    // Threads refuses a text post longer than this many characters, counted by
    // threads_length.
    static constexpr std::size_t MAX_TEXT_LENGTH = 500;
    std::optional<std::size_t> caption_limit() const override { return MAX_TEXT_LENGTH; }
    std::size_t caption_length(std::string_view caption) const override { return threads_length(caption); }
    std::string display_name() const override { return "Threads"; }
    bool weighs_characters() const override { return true; }

    // A text's length as Threads counts it toward its limit: an emoji counts as
    // many as its UTF-8 bytes (a joined emoji the bytes of all its code points,
    // joiners and selectors included); every other character counts one per
    // code point, which Meta does not spell out and is our reading.
    static std::size_t threads_length(std::string_view text);

    PostResult _publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) override;
    PostResult _verify() override;

    // The clock that decides whether the token is due for renewal (seconds since
    // the Unix epoch); tests set their own.
    TokenStore::Clock now = &TokenStore::system_now;
};

}  // namespace jestrel
