#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/token_store.h"
#include "jestrel/social/base.h"
#include "jestrel/social/x_client.h"

// The X connector. Two ways in, whichever the user set up:
//   - the four OAuth 1.0a keys pasted into Accounts (TWITTER_API_KEY,
//     TWITTER_API_SECRET, TWITTER_ACCESS_TOKEN, TWITTER_ACCESS_TOKEN_SECRET):
//     signed calls through our X API client;
//   - the OAuth 2.0 token the Connect button stores (TWITTER_OAUTH_*): bearer
//     calls to the v2 API, refreshed first when it is about to run out.
// With both present the keys win, for posting and for the account test alike.
namespace jestrel {

class TwitterConnector : public SocialConnector {
public:
    // Every direct HTTP request of this connector gets this long.
    static constexpr std::chrono::seconds TIMEOUT{60};
    static constexpr std::string_view MISSING_LABEL =
        "X credentials - connect in the Connectors tab, or paste API keys in Accounts";

    TwitterConnector(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                     std::shared_ptr<net::HttpTransport> http = nullptr);

    std::string name() const override { return "twitter"; }

    // X refuses a post whose weighted length (x_weighted_length) exceeds 280.
    static constexpr std::size_t MAX_WEIGHTED_LENGTH = 280;
    std::optional<std::size_t> caption_limit() const override { return MAX_WEIGHTED_LENGTH; }
    std::size_t caption_length(std::string_view caption) const override { return x_weighted_length(caption); }
    std::string display_name() const override { return "X"; }
    bool weighs_characters() const override { return true; }

    // A text's length as X counts it, after Unicode normalisation (NFC): one for
    // a code point of the Latin, Greek, Cyrillic, Hebrew, Arabic and other
    // scripts below U+1100 and for common punctuation (U+2000-U+200D,
    // U+2010-U+201F, U+2032-U+2037); two for any other code point (CJK, most
    // symbols); two for a whole emoji sequence (modifiers, variation selectors,
    // joined emoji, flags and keycaps included); 23 for a web address, whatever
    // its length, since X shortens every link to that size.
    static std::size_t x_weighted_length(std::string_view text);

    // Empty when the four keys or an OAuth 2.0 access token are there (its expiry
    // is not looked at); else the single MISSING_LABEL.
    std::vector<std::string> missing_fields() const override;

    PostResult _publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) override;
    // The account's user name as remote_id, or "could not read account".
    PostResult _verify() override;

    // Trades the stored OAuth 2.0 refresh token for a new access token and stores
    // it (and the new refresh token, when X sends one). False, with a warning in
    // the log, when there is nothing to refresh with or X does not hand out a
    // token; never throws.
    static constexpr std::chrono::seconds REFRESH_TIMEOUT{30};
    bool refresh_oauth2_token() const;

    TokenStore _tokens() const;
    bool _has_oauth1() const;
    // The stored access token, after a refresh when it expires within two minutes
    // and a refresh token exists. A refresh that fails leaves the old token, and
    // X's answer to it decides.
    std::string _bearer() const;
    // Uploads through the v2 media endpoint; the new media id.
    std::string _upload_media_v2(const std::filesystem::path& image_path, const std::string& token) const;
    PostResult _publish_v2(const std::string& text, const std::optional<std::filesystem::path>& image_path) const;
    PostResult _publish_v1(const std::string& text, const std::optional<std::filesystem::path>& image_path) const;
    // The signed client built from the four keys, with this connector's time limit.
    xapi::XApiClient _client() const;

private:
    // Success with the permalink for a post id, or "no tweet id returned".
    PostResult _post_result(const std::string& post_id) const;
    // Sends with this connector's time limit; answers of every status come back.
    net::HttpResponse _call(net::HttpRequest request) const;
    // X's answer quoted in a message: secrets blanked out, then cut to length.
    std::string _excerpt(std::string text) const;
};

}  // namespace jestrel
