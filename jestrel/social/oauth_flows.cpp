#include "jestrel/social/oauth_flows.h"

#include <cmath>
#include <utility>

#include <openssl/evp.h>

#include "jestrel/logging.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/social/x_client.h"

namespace jestrel {

namespace {

constexpr std::string_view X_TOKEN_PATH = "/2/oauth2/token";

std::optional<std::string> non_empty_text(const Json& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// expires_in as providers send it: a number, now and then a numeric text.
std::optional<long long> seconds_member(const Json& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find(key);
    if (it == answer.end()) return std::nullopt;
    double value = 0;
    if (it->is_number()) {
        value = it->get<double>();
    } else if (it->is_string()) {
        try {
            std::size_t used = 0;
            const std::string& text = it->get_ref<const std::string&>();
            value = std::stod(text, &used);
            if (used != text.size()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(value) || std::fabs(value) > 1e15) return std::nullopt;
    return std::llround(value);
}

std::string without(std::string text, std::initializer_list<std::string> secrets) {
    for (const std::string& secret : secrets) {
        if (secret.size() < 4) continue;
        for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
            text.replace(pos, secret.size(), "[redacted]");
    }
    return text;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

ConnectFlow::ConnectFlow(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                         std::shared_ptr<net::HttpTransport> http)
    : settings_(std::move(settings)), secrets_(std::move(secrets)),
      http_(http ? std::move(http) : net::shared_http_client()) {}

bool ConnectFlow::is_connected() const { return !tokens().access_token().empty(); }

void ConnectFlow::disconnect() { tokens().clear(); }

TokenStore ConnectFlow::tokens() const { return TokenStore(*secrets_, platform()); }

bool TwitterConnectFlow::app_ready() const { return secrets_->has("TWITTER_OAUTH_CLIENT_ID"); }

bool TwitterConnectFlow::refresh() {
    TokenStore store = tokens();
    const std::string refresh_token = store.refresh_token();
    const std::string client_id = secrets_->get("TWITTER_OAUTH_CLIENT_ID");
    if (refresh_token.empty() || client_id.empty()) return false;
    const std::string client_secret = secrets_->get("TWITTER_OAUTH_CLIENT_SECRET");

    net::HttpRequest request{
        .method = "POST",
        .url = net::service_url(net::Service::XApi, X_TOKEN_PATH),
        .form = net::Fields{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}},
        .timeout = TIMEOUT,
        .raise_for_status = false,  // X explains a refusal in the JSON body
    };
    if (!client_secret.empty()) request.basic_auth = std::pair{client_id, client_secret};

    // The answer may echo what was sent; no secret goes into the log, nor the
    // Basic credentials that carry the client secret.
    const std::string basic = client_secret.empty() ? "" : base64(client_id + ":" + client_secret);
    const auto scrub = [&](std::string text) {
        text = without(std::move(text), {refresh_token, client_secret, basic, net::percent_encode(refresh_token),
                                         net::percent_encode(client_secret)});
        return xapi::shorten(text, xapi::X_ERROR_DETAIL_LENGTH);
    };
    Json answer;
    try {
        answer = http_->send(request).json();
    } catch (const std::exception& e) {
        logging::warning("X refresh failed: %s", scrub(e.what()));
        return false;
    }
    const std::optional<std::string> access_token = non_empty_text(answer, "access_token");
    if (!access_token) {
        logging::warning("X refresh failed: %s", scrub(xapi::json_text(answer)));
        return false;
    }
    store.save(*access_token, non_empty_text(answer, "refresh_token").value_or(""),
               seconds_member(answer, "expires_in"));
    return true;
}

}  // namespace jestrel

// Sign-in flows are being written; these keep the library linking meanwhile.
namespace jestrel {
ConnectResult ConnectFlow::connect() { throw OAuthError("This platform cannot be connected."); }
ConnectResult TwitterConnectFlow::connect() { throw OAuthError("X sign-in is not available yet."); }
}  // namespace jestrel
