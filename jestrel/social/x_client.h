#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"
#include "jestrel/net/http_client.h"

// Our X API client for the user-context keys a person pastes into the Accounts
// tab: every request is signed with OAuth 1.0a (RFC 5849, HMAC-SHA1) and carries
// the signature in an "Authorization: OAuth ..." header.
//
//     xapi::XApiClient client({consumer_key, consumer_secret, token, token_secret});
//     std::string media_id = client.upload_media("card.png");       // v2 media upload
//     Json data = client.create_post("Hello", {{media_id}});        // v2, data or null
//     Json me = client.get_me();                                    // v2, data or null
//
// Only query parameters and form-encoded bodies take part in a signature; JSON and
// multipart bodies do not (that is how X verifies them too). Error messages name
// the call and X's own explanation, never a key, token or signature: any of those
// that X echoes back is blanked out before the message is built.
namespace jestrel::xapi {

// Time limit of each call of the client.
inline constexpr std::chrono::seconds X_CLIENT_TIMEOUT{60};

// How much of X's explanation a message quotes.
inline constexpr std::size_t X_ERROR_DETAIL_LENGTH = 300;

struct OAuth1Credentials {
    std::string consumer_key;
    std::string consumer_secret;
    std::string token;
    std::string token_secret;
};

// ---- RFC 5849 signing, step by step (exposed for tests and the X stand-in) ----

// "%XX" for every byte outside A-Z a-z 0-9 - . _ ~ (RFC 5849 section 3.6).
std::string oauth_encode(std::string_view bytes);

// Section 3.4.1.2: scheme and host in lower case, the port only when it is not the
// scheme's default (written as a plain number), the path as written ("/" when
// empty); no query, no fragment. Throws std::invalid_argument when `url` is not an
// absolute http(s) address or its port is not a number from 1 to 65535.
std::string base_string_uri(std::string_view url);

// Decodes application/x-www-form-urlencoded text ("+" is a space) into pairs, in
// order; an item without "=" has an empty value.
net::Fields decode_form(std::string_view text);

// The decoded query parameters of `url` (empty when it has none).
net::Fields query_parameters(std::string_view url);

// Section 3.4.1.3.2: every name and value encoded, pairs sorted by encoded name and
// then encoded value (byte order), joined as "n=v&n=v".
std::string normalize_parameters(const net::Fields& params);

// Section 3.4.1: METHOD&encoded(base string URI)&encoded(normalised parameters),
// where the parameters are the query of `url` plus `params` (the oauth_* values
// without oauth_signature, and the fields of a form-encoded body).
std::string signature_base_string(std::string_view method, std::string_view url, const net::Fields& params);

// Section 3.4.2: base64(HMAC-SHA1(encoded(consumer secret) & encoded(token secret),
// base string)).
std::string hmac_sha1_signature(std::string_view base_string, std::string_view consumer_secret,
                                std::string_view token_secret);

// 32 random letters and digits from a cryptographically secure source.
std::string make_nonce();

// What signing one request produced.
struct OAuth1Signature {
    net::Fields oauth_params;  // the oauth_* pairs sent, oauth_signature included, sorted by name
    std::string base_string;
    std::string signature;  // base64, not yet encoded
    std::string header;     // the Authorization header's value: OAuth k="v", ...
};

// Signs one request. `form` holds the fields of a form-encoded body (nothing for
// other bodies). `include_version` adds oauth_version="1.0", as X's examples do.
OAuth1Signature sign_request(std::string_view method, std::string_view url, const net::Fields& form,
                             const OAuth1Credentials& credentials, std::string_view nonce, std::string_view timestamp,
                             bool include_version = true);

// ---- The client ----

// A call X refused (status >= 400) or answered with something unusable. Transport
// failures and non-JSON answers arrive as net::HttpError instead, and X's rate
// limit (HTTP 429) as RateLimitedError.
class XApiError : public JestrelError {
public:
    XApiError(const std::string& message, long status) : JestrelError(message), status_(status) {}
    long status() const { return status_; }  // 0 when the answer had a success status

private:
    long status_;
};

class XApiClient {
public:
    // `http` nullptr means the process's transport.
    explicit XApiClient(OAuth1Credentials credentials, std::shared_ptr<net::HttpTransport> http = nullptr);

    // v2 upload of one image as a multipart form (file part "media", field
    // "media_category" = "tweet_image"); returns the new media id. Throws JestrelError when the file cannot be read,
    // XApiError when X refuses or answers without an id.
    std::string upload_media(const std::filesystem::path& image) const;

    // v2 create post with the text and, when given, the media ids. Returns the
    // answer's "data" (the new post: "id", "text"), null when it has none.
    Json create_post(const std::string& text, const std::optional<std::vector<std::string>>& media_ids) const;

    // v2 authenticated user. Returns the answer's "data" ("id", "name",
    // "username"), null when it has none.
    Json get_me() const;

    // Signs `request` (its url, query and form) and sends it without raising for
    // status. Any Authorization header already present is replaced.
    net::HttpResponse send_signed(net::HttpRequest request) const;

    std::chrono::milliseconds timeout{X_CLIENT_TIMEOUT};

private:
    // send_signed, also handing back the signature so that messages can leave it out.
    net::HttpResponse send(net::HttpRequest request, std::string& signature) const;
    // The JSON answer of a call, or XApiError naming `what` when X refused it.
    Json answer_of(const net::HttpResponse& response, std::string_view what,
                   const std::string& signature) const;
    std::string redact(std::string message, const std::string& signature) const;

    OAuth1Credentials credentials_;
    std::shared_ptr<net::HttpTransport> http_;
};

// X's explanation of a refusal, from whichever shape its error answers take
// ("detail", "errors"[0]."message", "title", "error"); empty when none.
std::string error_detail(const Json& answer);

// The media id of an upload answer: "data"."id", else a top-level "id", else
// "media_id_string"; empty when none.
std::string media_id_of(const Json& answer);

// The media type X expects for an image file, by its extension.
std::string image_content_type(const std::filesystem::path& path);

}  // namespace jestrel::xapi
