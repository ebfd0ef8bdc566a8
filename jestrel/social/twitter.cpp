#include "jestrel/social/twitter.h"

#include <string>
#include <string_view>
#include <utility>

#include <QByteArray>
#include <QString>

#include "jestrel/core/fileio.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/social/emoji.h"
#include "jestrel/social/rate_limit.h"

namespace jestrel {

namespace {

constexpr const char* OAUTH1_KEYS[] = {"TWITTER_API_KEY", "TWITTER_API_SECRET", "TWITTER_ACCESS_TOKEN",
                                       "TWITTER_ACCESS_TOKEN_SECRET"};

std::string api_url(std::string_view path) { return net::service_url(net::Service::XApi, "/2" + std::string(path)); }

// A member of `holder` as text; "" when `holder` is not an object or lacks it.
std::string text_of(const Json& holder, std::string_view key) {
    if (!holder.is_object()) return {};
    const auto it = holder.find(key);
    return it == holder.end() || it->is_null() ? std::string() : net::json_text(*it);
}

// How much of X's answer to a token refresh the log quotes.
constexpr std::size_t REFRESH_EXCERPT_LENGTH = 300;

// The answer as JSON, whatever its status: X explains refusals in JSON. A body
// that is not JSON names the status when there is one to name; a rate limit
// throws RateLimitedError.
Json parse_answer(const net::HttpResponse& response) {
    throw_if_x_rate_limited(response);
    try {
        return response.json();
    } catch (const net::HttpError&) {
        if (response.status >= 400) throw net::HttpStatusError(response);
        throw;
    }
}

std::string read_image(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw SocialError("image file not found: " + path.string());
    std::optional<std::string> bytes = read_file(path);
    if (!bytes) throw SocialError("could not read the image file " + path.string());
    return std::move(*bytes);
}

// ---- X's weighted length ----

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool is_blank(char32_t c) { return text::is_space(c); }

// Code points that weigh one: the scripts below U+1100 and common punctuation.
bool light(char32_t c) {
    return c <= 0x10FF || (c >= 0x2000 && c <= 0x200D) || (c >= 0x2010 && c <= 0x201F) ||
           (c >= 0x2032 && c <= 0x2037);
}

// Generic top-level domains that X links without a scheme. Two-letter country
// domains are linked without one only when a path follows ("bit.ly/x").
bool is_generic_tld(std::u32string_view label) {
    static const char* const GENERIC[] = {"com", "net", "org", "edu", "gov", "mil", "int", "info", "biz",
                                          "name", "pro", "app", "dev", "xyz", "online", "site", "shop", "blog",
                                          "news", "tech", "store", "club", "live", "page", "link", "art"};
    for (const char* tld : GENERIC) {
        const std::string_view name(tld);
        if (name.size() != label.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(label[k]) == char32_t(name[k]);
        if (same) return true;
    }
    return false;
}

bool starts_with_ci(const std::u32string& t, std::size_t i, std::string_view prefix) {
    if (t.size() - i < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (ascii_lower(t[i + k]) != char32_t(prefix[k])) return false;
    return true;
}

// The end of a link's path: up to the next blank, without the punctuation that
// ends a sentence around it.
std::size_t path_end(const std::u32string& t, std::size_t i) {
    std::size_t end = i;
    while (end < t.size() && !is_blank(t[end]) && t[end] != '<' && t[end] != '>' && t[end] != '"') ++end;
    static constexpr std::u32string_view TRAILING = U".,:;!?')]}*~";
    while (end > i && TRAILING.find(t[end - 1]) != std::u32string_view::npos) --end;
    return end;
}

// The length in code points of the web address at `i`, or 0.
std::size_t url_at(const std::u32string& t, std::size_t i) {
    if (i > 0) {
        const char32_t before = t[i - 1];
        if (is_ascii_alnum(before) || before == '@' || before == '$' || before == '#' || before == 0xFF20 ||
            before == 0xFF03 || (before >= 0x202A && before <= 0x202E))
            return 0;
    }
    for (std::string_view scheme : {"https://", "http://"})
        if (starts_with_ci(t, i, scheme)) {
            const std::size_t host = i + scheme.size();
            if (host >= t.size() || !is_ascii_alnum(t[host])) return 0;
            return path_end(t, host) - i;
        }

    // A bare domain: labels of letters, digits and hyphens joined by dots.
    std::size_t end = i;
    std::size_t last_label = i;
    int labels = 0;
    while (true) {
        const std::size_t start = end;
        while (end < t.size() && (is_ascii_alnum(t[end]) || t[end] == '-')) ++end;
        if (end == start || t[start] == '-' || t[end - 1] == '-') return 0;
        ++labels;
        last_label = start;
        if (end + 1 < t.size() && t[end] == '.' && is_ascii_alnum(t[end + 1])) {
            ++end;
            continue;
        }
        break;
    }
    if (labels < 2) return 0;
    if (end < t.size() && (t[end] == '@' || is_ascii_alnum(t[end]))) return 0;
    const std::u32string_view tld(t.data() + last_label, end - last_label);
    const bool has_path = end < t.size() && t[end] == '/';
    const bool country = tld.size() == 2 && is_ascii_alnum(tld[0]) && !(tld[0] >= '0' && tld[0] <= '9') &&
                         is_ascii_alnum(tld[1]) && !(tld[1] >= '0' && tld[1] <= '9');
    if (!is_generic_tld(tld) && !(country && has_path)) return 0;
    return path_end(t, end) - i;
}

}  // namespace

std::size_t TwitterConnector::x_weighted_length(std::string_view text) {
    constexpr std::size_t URL_LENGTH = 23;  // every link counts as the shortened t.co address
    const QString normalised = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                                   .normalized(QString::NormalizationForm_C);
    const std::u32string t = normalised.toStdU32String();
    std::size_t total = 0;
    for (std::size_t i = 0; i < t.size();) {
        if (const std::size_t url = url_at(t, i)) {
            total += URL_LENGTH;
            i += url;
        } else if (const std::size_t emoji = emoji::sequence_at(t, i)) {
            total += 2;
            i += emoji;
        } else {
            total += light(t[i]) ? 1 : 2;
            ++i;
        }
    }
    return total;
}

TwitterConnector::TwitterConnector(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                                   std::shared_ptr<net::HttpTransport> http)
    : SocialConnector(std::move(settings), std::move(secrets), std::move(http)) {
    timeout = TIMEOUT;
}

std::vector<std::string> TwitterConnector::missing_fields() const {
    if (_has_oauth1() || !_tokens().access_token().empty()) return {};
    return {std::string(MISSING_LABEL)};
}

TokenStore TwitterConnector::_tokens() const { return TokenStore(*secrets_, "twitter"); }

bool TwitterConnector::_has_oauth1() const {
    for (const char* key : OAUTH1_KEYS)
        if (!secrets_->has(key)) return false;
    return true;
}

PostResult TwitterConnector::_publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) {
    return _has_oauth1() ? _publish_v1(text, image_path) : _publish_v2(text, image_path);
}

std::string TwitterConnector::_bearer() const {
    TokenStore tokens = _tokens();
    if (tokens.is_expired() && !tokens.refresh_token().empty())
        refresh_oauth2_token();
    return tokens.access_token();
}

bool TwitterConnector::refresh_oauth2_token() const {
    TokenStore store = _tokens();
    const std::string refresh_token = store.refresh_token();
    const std::string client_id = secrets_->get("TWITTER_OAUTH_CLIENT_ID");
    if (refresh_token.empty() || client_id.empty()) return false;
    const std::string client_secret = secrets_->get("TWITTER_OAUTH_CLIENT_SECRET");

    net::HttpRequest request{
        .method = "POST",
        .url = net::service_url(net::Service::XApi, "/2/oauth2/token"),
        .form = net::Fields{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}},
        .timeout = REFRESH_TIMEOUT,
        .raise_for_status = false,  // X explains a refusal in the JSON body
    };
    std::string basic_credential;
    if (!client_secret.empty()) {
        request.basic_auth = std::pair{client_id, client_secret};
        // The header's value carries the client secret, so it is blanked too.
        const std::string pair = client_id + ":" + client_secret;
        basic_credential = QByteArray(pair.data(), qsizetype(pair.size())).toBase64().toStdString();
    }

    // The answer may echo what was sent; no secret goes into the log.
    const auto scrub = [&](const std::string& text) {
        return text::shorten(_redact(text, {refresh_token, basic_credential}), REFRESH_EXCERPT_LENGTH);
    };
    Json answer;
    try {
        answer = http_->send(request).json();
    } catch (const std::exception& e) {
        logging::warning("X refresh failed: %s", scrub(e.what()));
        return false;
    }
    const auto text_member = [&](const char* key) -> std::string {
        if (!answer.is_object()) return "";
        const auto it = answer.find(key);
        return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
    };
    const std::string access_token = text_member("access_token");
    if (access_token.empty()) {
        logging::warning("X refresh failed: %s", scrub(net::json_text(answer)));
        return false;
    }
    store.save(access_token, text_member("refresh_token"), net::json_seconds(answer, "expires_in"));
    return true;
}

std::string TwitterConnector::_upload_media_v2(const std::filesystem::path& image_path, const std::string& token) const {
    net::HttpRequest request{
        .method = "POST",
        .url = api_url("/media/upload"),
        .headers = {{"Authorization", "Bearer " + token}},
        .multipart = {net::MultipartPart::file("media", read_image(image_path), image_path.filename().string(),
                                               xapi::image_content_type(image_path)),
                      net::MultipartPart::field("media_category", "tweet_image")},
    };
    const Json answer = parse_answer(_call(std::move(request)));
    const std::string media_id = xapi::media_id_of(answer);
    if (media_id.empty())
        throw SocialError("X media upload failed: " + _excerpt(net::json_text(answer)));
    return media_id;
}

PostResult TwitterConnector::_publish_v2(const std::string& text,
                                         const std::optional<std::filesystem::path>& image_path) const {
    const std::string token = _bearer();
    Json body = {{"text", text}};
    if (image_path) body["media"] = {{"media_ids", Json::array({_upload_media_v2(*image_path, token)})}};
    net::HttpRequest request{
        .method = "POST",
        .url = api_url("/tweets"),
        .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        .json = std::move(body),
    };
    const Json answer = parse_answer(_call(std::move(request)));
    if (!answer.is_object() || !answer.contains("data")) {
        std::string reason = text_of(answer, "detail");
        if (reason.empty()) reason = text_of(answer, "title");
        if (reason.empty()) reason = net::json_text(answer);
        return PostResult::failure(name(), "X refused the post: " + _excerpt(reason));
    }
    return _post_result(text_of(answer["data"], "id"));
}

PostResult TwitterConnector::_publish_v1(const std::string& text,
                                         const std::optional<std::filesystem::path>& image_path) const {
    const xapi::XApiClient client = _client();
    std::optional<std::vector<std::string>> media_ids;
    if (image_path) media_ids = std::vector<std::string>{client.upload_media(*image_path)};
    const Json data = client.create_post(text, media_ids);
    return _post_result(text_of(data, "id"));
}

net::HttpResponse TwitterConnector::_call(net::HttpRequest request) const {
    request.timeout = timeout;
    request.raise_for_status = false;
    return http_->send(request);
}

std::string TwitterConnector::_excerpt(std::string text) const {
    // Secrets first: a cut through one would leave part of it behind.
    return text::shorten(_redact(std::move(text)), xapi::X_ERROR_DETAIL_LENGTH);
}

PostResult TwitterConnector::_post_result(const std::string& post_id) const {
    if (post_id.empty()) return PostResult::failure(name(), "no tweet id returned");
    return PostResult::ok(name(), post_id, net::service_url(net::Service::XWeb, "/i/web/status/" + post_id));
}

PostResult TwitterConnector::_verify() {
    std::string username;
    if (_has_oauth1()) {
        username = text_of(_client().get_me(), "username");
    } else {
        net::HttpRequest request{
            .method = "GET",
            .url = api_url("/users/me"),
            .headers = {{"Authorization", "Bearer " + _bearer()}},
        };
        // A refusal still answers in JSON; whatever it says, no user name means no account.
        const Json answer = parse_answer(_call(std::move(request)));
        if (answer.is_object() && answer.contains("data")) username = text_of(answer["data"], "username");
    }
    if (username.empty()) return PostResult::failure(name(), "could not read account");
    return PostResult::ok(name(), username);
}

xapi::XApiClient TwitterConnector::_client() const {
    xapi::XApiClient client({secrets_->get("TWITTER_API_KEY"), secrets_->get("TWITTER_API_SECRET"),
                             secrets_->get("TWITTER_ACCESS_TOKEN"), secrets_->get("TWITTER_ACCESS_TOKEN_SECRET")},
                            http_);
    client.timeout = timeout;  // the same 60 s, unless a test shortens the connector's
    return client;
}

}  // namespace jestrel
