#include "jestrel/social/twitter.h"

#include <utility>

#include "jestrel/core/fileio.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/signin/oauth_flows.h"

namespace jestrel {

namespace {

constexpr const char* OAUTH1_KEYS[] = {"TWITTER_API_KEY", "TWITTER_API_SECRET", "TWITTER_ACCESS_TOKEN",
                                       "TWITTER_ACCESS_TOKEN_SECRET"};

std::string api_url(std::string_view path) { return net::service_url(net::Service::XApi, "/2" + std::string(path)); }

// A member of `holder` as text; "" when `holder` is not an object or lacks it.
std::string text_of(const Json& holder, std::string_view key) {
    if (!holder.is_object()) return {};
    const auto it = holder.find(key);
    return it == holder.end() || it->is_null() ? std::string() : xapi::json_text(*it);
}

// The answer as JSON, whatever its status: X explains refusals in JSON. A body
// that is not JSON names the status when there is one to name.
Json parse_answer(const net::HttpResponse& response) {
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

}  // namespace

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
        TwitterConnectFlow(settings_, secrets_, http_).refresh();
    return tokens.access_token();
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
    // X has answered with the id in "data", at the top, or in the v1.1 style.
    std::string media_id = text_of(answer.is_object() ? answer.value("data", Json()) : Json(), "id");
    if (media_id.empty()) media_id = text_of(answer, "id");
    if (media_id.empty()) media_id = text_of(answer, "media_id_string");
    if (media_id.empty())
        throw SocialError("X media upload failed: " + _excerpt(xapi::json_text(answer)));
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
        if (reason.empty()) reason = xapi::json_text(answer);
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
    return xapi::shorten(_redact(std::move(text)), xapi::X_ERROR_DETAIL_LENGTH);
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
