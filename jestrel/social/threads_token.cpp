#include "jestrel/social/threads_token.h"

#include <cmath>
#include <exception>
#include <utility>

#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"
#include "jestrel/net/secret_blanking.h"
#include "jestrel/net/service_urls.h"

namespace jestrel {

namespace {

constexpr std::string_view REFRESH_PATH = "/refresh_access_token";
constexpr std::chrono::seconds TIMEOUT{30};

std::string text_member(const Json& answer, const char* key) {
    if (!answer.is_object()) return "";
    const auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<long long> seconds_member(const Json& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0 || value > 1e10) return std::nullopt;
    return std::llround(value);
}

// The service's words for a refusal: the error's message, else the answer cut short.
std::string refusal_text(const Json& answer) {
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end()) {
            if (error->is_string()) return error->get<std::string>();
            if (std::string message = text_member(*error, "message"); !message.empty()) return message;
        }
    }
    return text::first_code_points(answer.dump(), 160);
}


}  // namespace

ThreadsTokenRenewal::ThreadsTokenRenewal(SecretStore& secrets, net::HttpTransport& http, TokenStore::Clock now)
    : secrets_(secrets), http_(http), tokens_(secrets, "threads", now), now_(std::move(now)) {}

bool ThreadsTokenRenewal::due() const {
    if (secrets_.get("THREADS_ACCESS_TOKEN").empty()) return false;
    const double expiry = tokens_.expires_at();
    const double now = now_();
    if (expiry == 0 || expiry <= now || expiry - now > RENEW_WITHIN_SECONDS) return false;
    const double issued = tokens_.issued_at();
    return issued == 0 || now - issued >= MINIMUM_AGE_SECONDS;
}

ThreadsTokenRenewal::Outcome ThreadsTokenRenewal::renew_if_due() {
    if (!due()) return {};
    return _send();
}

ThreadsTokenRenewal::Outcome ThreadsTokenRenewal::renew() {
    if (secrets_.get("THREADS_ACCESS_TOKEN").empty())
        return {false, "Threads is not connected - connect it first: jestrel connect threads"};
    const double expiry = tokens_.expires_at();
    const double now = now_();
    if (expiry == 0)
        return {false, "The stored Threads token has no recorded end (a short-lived token, or one pasted by hand) "
                       "and cannot be renewed - connect again to get a long-lived one."};
    if (expiry <= now) return {false, "The Threads token has expired - connect again: jestrel connect threads"};
    const double issued = tokens_.issued_at();
    if (issued != 0 && now - issued < MINIMUM_AGE_SECONDS)
        return {false, "The Threads token is less than a day old; Threads renews a token only from a day after it "
                       "was issued. Nothing to do yet - it " + tokens_.describe_expiry() + "."};
    return _send();
}

ThreadsTokenRenewal::Outcome ThreadsTokenRenewal::_send() {
    const std::string token = secrets_.get("THREADS_ACCESS_TOKEN");
    std::string reason;
    try {
        net::HttpRequest request{
            .method = "GET",
            .url = net::service_url(net::Service::ThreadsGraph, REFRESH_PATH),
            .query = {{"grant_type", "th_refresh_token"}, {"access_token", token}},
            .timeout = TIMEOUT,
            .raise_for_status = false,
        };
        const Json answer = http_.send(request).json();
        const std::string renewed = text_member(answer, "access_token");
        if (!renewed.empty()) {
            const std::optional<long long> expires_in = seconds_member(answer, "expires_in");
            secrets_.set("THREADS_ACCESS_TOKEN", renewed);
            tokens_.save(renewed, "", expires_in);
            logging::info("token renewed platform=threads (%s)", tokens_.describe_expiry());
            return {true, ""};
        }
        reason = refusal_text(answer);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    reason = text::first_code_points(net::blank_secrets(reason, secrets_, "threads", [&] { return std::vector<std::string>{token}; }), 160);
    logging::warning("token renewal failed platform=threads: %s", reason);
    try {
        tokens_.mark_renewal_failed(reason);
    } catch (const std::exception& e) {
        logging::warning("could not note the failed renewal: %s", e.what());
    }
    return {false, "Threads did not renew the token: " + reason};
}

}  // namespace jestrel
