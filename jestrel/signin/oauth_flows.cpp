#include "jestrel/signin/oauth_flows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <QByteArray>

#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"
#include "jestrel/net/secret_blanking.h"
#include "jestrel/net/service_urls.h"

namespace jestrel {

namespace {

constexpr std::string_view X_TOKEN_PATH = "/2/oauth2/token";
constexpr std::string_view X_AUTH_PATH = "/i/oauth2/authorize";
constexpr std::string_view X_USER_PATH = "/2/users/me";
constexpr std::string_view X_SCOPES = "tweet.read tweet.write users.read offline.access media.write";
constexpr std::string_view X_DEVELOPER_SITE = "https://developer.x.com";

const std::string META_AUTH_PATH = std::string(net::META_GRAPH_VERSION) + "/dialog/oauth";
const std::string META_TOKEN_PATH = std::string(net::META_GRAPH_VERSION) + "/oauth/access_token";
const std::string META_PAGES_PATH = std::string(net::META_GRAPH_VERSION) + "/me/accounts";
const std::string META_DEBUG_TOKEN_PATH = std::string(net::META_GRAPH_VERSION) + "/debug_token";
constexpr std::string_view META_SCOPES =
    "pages_show_list,pages_manage_posts,pages_read_engagement,read_insights,business_management,instagram_basic,"
    "instagram_content_publish,instagram_manage_insights";
constexpr std::string_view META_DEVELOPER_SITE = "https://developers.facebook.com";

constexpr std::string_view THREADS_AUTH_PATH = "/oauth/authorize";
constexpr std::string_view THREADS_TOKEN_PATH = "/oauth/access_token";
constexpr std::string_view THREADS_LONG_LIVED_PATH = "/access_token";
constexpr std::string_view THREADS_USER_PATH = "/v1.0/me";
constexpr std::string_view THREADS_SCOPES = "threads_basic,threads_content_publish,threads_manage_insights";

constexpr std::string_view STATE_MISMATCH = "state mismatch - the sign-in was not the one Jestrel AI started";

// Answers quoted back in a message are cut here: the user reads them in a
// status line, and a provider's answer can be any length.
constexpr std::size_t ANSWER_EXCERPT_LENGTH = 300;

std::optional<std::string> non_empty_text(const Json& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// A member as text: strings as they are, whole numbers in digits (Graph ids
// arrive as either); "" for anything else or when `value` is not an object.
std::string member_text(const Json& value, const char* key) {
    if (!value.is_object()) return "";
    const auto it = value.find(key);
    if (it == value.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
    return "";
}

// An answer quoted in a failure message: texts as they are, the rest as JSON.
std::string answer_text(const Json& value) { return net::json_text(value); }

Json object_member(const Json& value, const char* key) {
    if (!value.is_object()) return Json();
    const auto it = value.find(key);
    return it != value.end() && it->is_object() ? *it : Json();
}

// Graph and Threads report failures as {"error": {...}}; a null "error" is none.
bool has_error(const Json& answer) {
    if (!answer.is_object()) return false;
    const auto it = answer.find("error");
    return it != answer.end() && !it->is_null();
}

// The "message" of a Graph error answer (or the error itself when it is a
// text); `fallback` when it has none.
std::string error_message(const Json& answer, const std::string& fallback) {
    const Json& error = answer.at("error");
    std::string message = error.is_string() ? error.get<std::string>() : member_text(error, "message");
    return message.empty() ? fallback : message;
}

// The value of the Basic header X gets for a confidential client ("" for a
// public one): it carries the client secret, so failure texts are blanked of it.
std::string basic_credential(const std::string& client_id, const std::string& client_secret) {
    if (client_secret.empty()) return "";
    const std::string bytes = client_id + ":" + client_secret;
    // Standard base64 with padding, as HTTP Basic authentication has it.
    return QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString();
}

}  // namespace

ConnectFlow::ConnectFlow(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                         std::shared_ptr<net::HttpTransport> http)
    : authorize_(&authorize), settings_(std::move(settings)), secrets_(std::move(secrets)),
      http_(http ? std::move(http) : net::shared_http_client()) {}

bool ConnectFlow::is_connected() const { return !tokens().access_token().empty(); }

void ConnectFlow::disconnect() { tokens().clear(); }

TokenStore ConnectFlow::tokens() const { return TokenStore(*secrets_, platform()); }

bool TwitterConnectFlow::app_ready() const { return secrets_->has("TWITTER_OAUTH_CLIENT_ID"); }

// ---- ConnectResult ----

std::string ConnectResult::describe() const {
    std::string text = "Connected as " + account;
    if (!detail.empty()) text += " - " + detail;
    return text;
}

// ---- The base ----

ConnectResult ConnectFlow::connect() { throw OAuthError("This kind of account has no sign-in to connect with."); }

Json ConnectFlow::_send_json(net::HttpRequest request) const {
    request.timeout = TIMEOUT;
    request.raise_for_status = false;  // providers explain refusals in the JSON body
    return http_->send(request).json();
}

ConnectFlow::SignIn ConnectFlow::_new_sign_in() {
    auto [verifier, challenge] = make_pkce();
    std::string state = challenge.substr(0, 24);
    return SignIn{std::move(verifier), std::move(challenge), std::move(state)};
}

ConnectFlow::Consent ConnectFlow::_consent(const std::string& url, const AuthParams& params, const SignIn& sign_in,
                                           std::string_view provider) const {
    if (!authorize_) throw OAuthError("Signing in through the browser is not available.");
    std::map<std::string, std::string> callback =
        authorize_(url, params, std::nullopt, std::chrono::seconds(AUTH_TIMEOUT), paste_address_,
                   SignInOptions{.secure = secure_redirect(), .pasted = pasted_});
    const auto state = callback.find("state");
    if (state == callback.end() || state->second != sign_in.state) throw OAuthError(std::string(STATE_MISMATCH));
    Consent consent{callback["code"], callback["redirect_uri"]};
    if (consent.code.empty()) throw OAuthError(std::string(provider) + " did not return an authorization code");
    return consent;
}

std::string ConnectFlow::_redact(std::string message, const std::vector<std::string>& also) const {
    // A sign-in touches more than one platform's secrets (Meta's flow fills
    // Facebook's and Instagram's), so every platform's are blanked.
    return net::blank_secrets(message, *secrets_, "", [&] {
        std::vector<std::string> values = also;
        const TokenStore store = tokens();
        values.push_back(store.access_token());
        values.push_back(store.refresh_token());
        return values;
    });
}

std::string ConnectFlow::_quote(const std::string& text, const std::vector<std::string>& also) const {
    // Blanked before the cut, so that no piece of a secret is left at the end.
    return text::shorten(_redact(text, also), ANSWER_EXCERPT_LENGTH);
}

// ---- X ----

ConnectResult TwitterConnectFlow::connect() {
    const std::string client_id = secrets_->get("TWITTER_OAUTH_CLIENT_ID");
    if (client_id.empty())
        throw OAuthError("Add your X app's OAuth 2.0 Client ID first. " + std::string(X_DEVELOPER_SITE) +
                         " -> your Project -> App -> User authentication settings -> Native App / Public client.");

    const SignIn sign_in = _new_sign_in();
    const Consent consent =
        _consent(net::service_url(net::Service::XWeb, X_AUTH_PATH),
                 AuthParams{{"response_type", "code"},
                            {"client_id", client_id},
                            {"scope", std::string(X_SCOPES)},
                            {"state", sign_in.state},
                            {"code_challenge", sign_in.challenge},
                            {"code_challenge_method", "S256"}},
                 sign_in, "X");
    const std::string& code = consent.code;

    const std::string client_secret = secrets_->get("TWITTER_OAUTH_CLIENT_SECRET");
    net::HttpRequest request{
        .method = "POST",
        .url = net::service_url(net::Service::XApi, X_TOKEN_PATH),
        .form = net::Fields{{"grant_type", "authorization_code"},
                            {"code", code},
                            {"client_id", client_id},
                            {"redirect_uri", consent.redirect_uri},
                            {"code_verifier", sign_in.verifier}},
    };
    // A confidential client proves itself with its secret; a public one is
    // identified by client_id in the form alone.
    if (!client_secret.empty()) request.basic_auth = std::pair{client_id, client_secret};
    const Json answer = _send_json(std::move(request));

    const std::optional<std::string> access_token = non_empty_text(answer, "access_token");
    if (!access_token) {
        const std::string reason = non_empty_text(answer, "error_description").value_or(answer_text(answer));
        throw OAuthError("X refused the token exchange: " +
                         _quote(reason, {code, sign_in.verifier, basic_credential(client_id, client_secret)}));
    }
    TokenStore store = tokens();
    store.save(*access_token, non_empty_text(answer, "refresh_token").value_or(""),
               net::json_seconds(answer, "expires_in"));

    const Json me = _send_json(net::HttpRequest{
        .method = "GET",
        .url = net::service_url(net::Service::XApi, X_USER_PATH),
        .headers = {{"Authorization", "Bearer " + *access_token}},
    });
    const std::optional<std::string> username = non_empty_text(object_member(me, "data"), "username");
    logging::info("connected platform=%s", platform());
    return ConnectResult{.platform = platform(),
                         .account = username ? "@" + *username : "your account",
                         .detail = store.describe_expiry()};
}

// ---- Meta (Facebook Page and the Instagram account linked to it) ----

bool MetaConnectFlow::app_ready() const { return secrets_->has("META_APP_ID") && secrets_->has("META_APP_SECRET"); }

bool MetaConnectFlow::is_connected() const { return secrets_->has("FACEBOOK_PAGE_ACCESS_TOKEN"); }

void MetaConnectFlow::disconnect() {
    TokenStore(*secrets_, "facebook").clear();
    for (const char* name :
         {"FACEBOOK_PAGE_ID", "FACEBOOK_PAGE_ACCESS_TOKEN", "INSTAGRAM_BUSINESS_ACCOUNT_ID", "INSTAGRAM_ACCESS_TOKEN"})
        secrets_->set(name, "");
    // The Instagram box keeps its own copy of the same Page token; it must not
    // outlive the Page it belongs to.
    TokenStore(*secrets_, "instagram").clear();
}

ConnectResult MetaConnectFlow::connect() {
    const std::string app_id = secrets_->get("META_APP_ID");
    const std::string app_secret = secrets_->get("META_APP_SECRET");
    if (app_id.empty() || app_secret.empty())
        throw OAuthError("Add your Meta app ID and secret first. " + std::string(META_DEVELOPER_SITE) +
                         " -> your App -> Settings -> Basic. Add Facebook Login and allow http://127.0.0.1 as a "
                         "redirect while your app is in Development Mode.");

    const SignIn sign_in = _new_sign_in();
    const Consent consent =
        _consent(net::service_url(net::Service::FacebookWeb, META_AUTH_PATH),
                 AuthParams{{"client_id", app_id},
                            {"response_type", "code"},
                            {"scope", std::string(META_SCOPES)},
                            {"state", sign_in.state}},
                 sign_in, "Facebook");
    const std::string& code = consent.code;

    const Json answer = _send_json(net::HttpRequest{
        .method = "GET",
        .url = net::service_url(net::Service::Graph, META_TOKEN_PATH),
        .query = {{"client_id", app_id},
                  {"client_secret", app_secret},
                  {"code", code},
                  {"redirect_uri", consent.redirect_uri}},
    });
    const std::optional<std::string> short_lived = non_empty_text(answer, "access_token");
    if (!short_lived) {
        const std::string reason = has_error(answer) ? answer_text(answer["error"]) : answer_text(answer);
        throw OAuthError("Facebook refused the token exchange: " + _quote(reason, {code}));
    }

    // The code gives a user token that lasts about an hour, and Page tokens got
    // with it die with it. Traded for a long-lived user token first, the Page
    // tokens it lists do not expire on a timer.
    const Json traded = _send_json(net::HttpRequest{
        .method = "GET",
        .url = net::service_url(net::Service::Graph, META_TOKEN_PATH),
        .query = {{"grant_type", "fb_exchange_token"},
                  {"client_id", app_id},
                  {"client_secret", app_secret},
                  {"fb_exchange_token", *short_lived}},
    });
    const std::optional<std::string> user_token = non_empty_text(traded, "access_token");
    if (!user_token) {
        const std::string reason = has_error(traded) ? answer_text(traded["error"]) : answer_text(traded);
        throw OAuthError("Facebook refused to extend the sign-in to a long-lived token: " +
                         _quote(reason, {code, *short_lived}));
    }
    user_token_expires_in_ = net::json_seconds(traded, "expires_in");

    const Json listing = _send_json(net::HttpRequest{
        .method = "GET",
        .url = net::service_url(net::Service::Graph, META_PAGES_PATH),
        .query = {{"fields", std::string(PAGE_FIELDS)}, {"access_token", *user_token}},
    });
    const std::string cannot_list = "could not list your Pages";
    if (has_error(listing))
        throw OAuthError(_quote(error_message(listing, cannot_list), {*user_token, *short_lived, code}));
    // Anything but an object with a list (or no list at all) is not a Page listing:
    // saying the account has no Pages would send the user off for nothing.
    if (!listing.is_object()) throw OAuthError(cannot_list);
    const auto data = listing.find("data");
    if (data != listing.end() && !data->is_null() && !data->is_array()) throw OAuthError(cannot_list);

    // Entries without an id cannot be posted to or chosen.
    std::vector<Json> pages;
    if (data != listing.end() && data->is_array())
        for (const Json& page : *data)
            if (!member_text(page, "id").empty()) pages.push_back(page);
    if (pages.empty())
        throw OAuthError("That account manages no Facebook Pages. Jestrel AI posts to a Page, not a personal profile - "
                         "create one (free) and connect again.");

    const Json& first = pages.front();
    _store_page(first);
    std::vector<ConnectResult::Choice> choices;
    for (const Json& page : pages) {
        const std::string id = member_text(page, "id");
        const std::string name = member_text(page, "name");
        choices.push_back({id, name.empty() ? id : name});
    }
    logging::info("connected platform=%s pages=%s", platform(), std::to_string(pages.size()));
    return ConnectResult{.platform = platform(),
                         .account = choices.front().name,
                         .detail = _instagram_detail(first),
                         .choices = std::move(choices)};
}

ConnectResult MetaConnectFlow::use_page(const std::string& page_id) {
    const std::string cannot_read = "could not read that Page";
    const std::string page_token = secrets_->get("FACEBOOK_PAGE_ACCESS_TOKEN");
    if (page_token.empty()) throw OAuthError("Connect Facebook first - there is no Page token to switch Pages with.");
    // The id becomes a path segment: "" would read the token's own Page and a
    // "/" another endpoint.
    if (page_id.empty()) throw OAuthError(cannot_read);

    Json page = _send_json(net::HttpRequest{
        .method = "GET",
        .url = net::service_url(net::Service::Graph, std::string(net::META_GRAPH_VERSION) + "/" + net::percent_encode(page_id)),
        .query = {{"fields", std::string(PAGE_FIELDS)}, {"access_token", page_token}},
    });
    if (has_error(page)) throw OAuthError(_quote(error_message(page, cannot_read)));
    if (!page.is_object()) throw OAuthError(cannot_read);
    if (member_text(page, "id").empty()) page["id"] = page_id;

    _store_page(page);
    const std::string name = member_text(page, "name");
    logging::info("switched page platform=%s", platform());
    return ConnectResult{
        .platform = platform(), .account = name.empty() ? page_id : name, .detail = _instagram_detail(page)};
}

void MetaConnectFlow::_store_page(const Json& page) {
    const std::string id = member_text(page, "id");
    const std::optional<std::string> token = non_empty_text(page, "access_token");
    // Storing a Page without its token would leave the account "connected" but
    // unable to post; nothing is changed instead.
    if (!token) {
        const std::string name = member_text(page, "name");
        throw OAuthError("Facebook gave no posting token for the Page " + (name.empty() ? id : name) +
                         " - connect again and allow Jestrel AI to manage that Page.");
    }
    const std::optional<long long> expires_in = _page_token_expiry(*token);
    secrets_->set("FACEBOOK_PAGE_ID", id);
    secrets_->set("FACEBOOK_PAGE_ACCESS_TOKEN", *token);
    tokens().save(*token, "", expires_in);
    const std::string instagram_id = member_text(object_member(page, "instagram_business_account"), "id");
    if (!instagram_id.empty()) {
        secrets_->set("INSTAGRAM_BUSINESS_ACCOUNT_ID", instagram_id);
        secrets_->set("INSTAGRAM_ACCESS_TOKEN", *token);  // Instagram posts with the Page's token
        // A refusal noted for the old token does not hold for this one.
        TokenStore(*secrets_, "instagram").mark_refused("");
    }
}

std::optional<long long> MetaConnectFlow::_page_token_expiry(const std::string& page_token) const {
    // Meta's token debugger says when the token ends (expires_at 0: no set end).
    // It needs the app's own credentials, which a connected account always has.
    const std::string app_id = secrets_->get("META_APP_ID");
    const std::string app_secret = secrets_->get("META_APP_SECRET");
    const std::string app_token = app_id + "|" + app_secret;
    try {
        const Json answer = _send_json(net::HttpRequest{
            .method = "GET",
            .url = net::service_url(net::Service::Graph, META_DEBUG_TOKEN_PATH),
            .query = {{"input_token", page_token}, {"access_token", app_token}},
        });
        const Json data = object_member(answer, "data");
        if (const std::optional<long long> expires_at = net::json_seconds(data, "expires_at")) {
            if (*expires_at == 0) return std::nullopt;
            const auto now = static_cast<long long>(TokenStore::system_now());
            // Already past: keep a second, so the store shows "expired" rather than "does not expire".
            return std::max(1LL, *expires_at - now);
        }
        logging::warning("Facebook token check gave no expiry: %s",
                         _quote(has_error(answer) ? error_message(answer, "no data") : "no data",
                                {page_token, app_secret}));
    } catch (const net::HttpError& e) {
        logging::warning("Facebook token check failed: %s", _redact(e.what(), {page_token, app_secret}));
    }
    // Unknown: a Page token lasts no longer than the user token it came with,
    // as far as we can tell, so that end is shown rather than "does not expire".
    return user_token_expires_in_;
}

std::string MetaConnectFlow::_instagram_detail(const Json& page) {
    const Json account = object_member(page, "instagram_business_account");
    if (member_text(account, "id").empty())
        return "no Instagram business account linked to this Page - link one in the Instagram app (Settings -> "
               "Account type -> switch to Business, then connect the Page)";
    const std::string handle = member_text(account, "username");
    return handle.empty() ? "Instagram account linked" : "Instagram @" + handle + " linked";
}

bool InstagramConnectFlow::is_connected() const {
    return secrets_->has("INSTAGRAM_ACCESS_TOKEN") && secrets_->has("INSTAGRAM_BUSINESS_ACCOUNT_ID");
}

void InstagramConnectFlow::disconnect() {
    secrets_->set("INSTAGRAM_BUSINESS_ACCOUNT_ID", "");
    secrets_->set("INSTAGRAM_ACCESS_TOKEN", "");
    tokens().clear();  // this box's copy of the Page token; the Facebook one stays
}

// ---- Threads ----

bool ThreadsConnectFlow::app_ready() const {
    return secrets_->has("THREADS_APP_ID") && secrets_->has("THREADS_APP_SECRET");
}

bool ThreadsConnectFlow::is_connected() const { return secrets_->has("THREADS_ACCESS_TOKEN"); }

void ThreadsConnectFlow::disconnect() {
    tokens().clear();
    secrets_->set("THREADS_USER_ID", "");
    secrets_->set("THREADS_ACCESS_TOKEN", "");
}

ConnectResult ThreadsConnectFlow::connect() {
    const std::string app_id = secrets_->get("THREADS_APP_ID");
    const std::string app_secret = secrets_->get("THREADS_APP_SECRET");
    if (app_id.empty() || app_secret.empty())
        throw OAuthError("Add your Threads app ID and secret first. " + std::string(META_DEVELOPER_SITE) +
                         " -> your App -> Use cases -> Threads API.");

    const SignIn sign_in = _new_sign_in();
    const Consent consent =
        _consent(net::service_url(net::Service::ThreadsWeb, THREADS_AUTH_PATH),
                 AuthParams{{"client_id", app_id},
                            {"response_type", "code"},
                            {"scope", std::string(THREADS_SCOPES)},
                            {"state", sign_in.state}},
                 sign_in, "Threads");
    const std::string& code = consent.code;

    const Json answer = _send_json(net::HttpRequest{
        .method = "POST",
        .url = net::service_url(net::Service::ThreadsGraph, THREADS_TOKEN_PATH),
        .form = net::Fields{{"client_id", app_id},
                            {"client_secret", app_secret},
                            {"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", consent.redirect_uri}},
    });
    const std::optional<std::string> short_lived = non_empty_text(answer, "access_token");
    if (!short_lived) throw OAuthError("Threads refused the token exchange: " + _quote(answer_text(answer), {code}));

    // The short-lived token lasts an hour; the long-lived one two months. When
    // the trade fails the short-lived token still posts, so the sign-in goes on.
    std::string token = *short_lived;
    std::optional<long long> expires_in;
    try {
        const Json long_lived = _send_json(net::HttpRequest{
            .method = "GET",
            .url = net::service_url(net::Service::ThreadsGraph, THREADS_LONG_LIVED_PATH),
            .query = {{"grant_type", "th_exchange_token"}, {"client_secret", app_secret}, {"access_token", token}},
        });
        if (const auto traded = non_empty_text(long_lived, "access_token")) {
            token = *traded;
            expires_in = net::json_seconds(long_lived, "expires_in");
        } else {
            logging::warning("Threads long-lived token exchange gave no token");
        }
    } catch (const net::HttpError& e) {
        logging::warning("Threads long-lived token exchange failed: %s", _redact(e.what(), {token, code}));
    }

    const Json me = _send_json(net::HttpRequest{
        .method = "GET",
        .url = net::service_url(net::Service::ThreadsGraph, THREADS_USER_PATH),
        .query = {{"fields", "id,username"}, {"access_token", token}},
    });
    const std::string cannot_read = "could not read your Threads account";
    if (has_error(me)) throw OAuthError(_quote(error_message(me, cannot_read), {token, *short_lived, code}));
    // Without the user id the connector cannot post; storing the token alone
    // would show the account as connected all the same.
    const std::string user_id = member_text(me, "id");
    if (user_id.empty()) throw OAuthError(cannot_read);

    secrets_->set("THREADS_USER_ID", user_id);
    secrets_->set("THREADS_ACCESS_TOKEN", token);
    TokenStore store = tokens();
    store.save(token, "", expires_in);
    const std::optional<std::string> username = non_empty_text(me, "username");
    logging::info("connected platform=%s", platform());
    return ConnectResult{.platform = platform(),
                         .account = username ? "@" + *username : "your account",
                         .detail = store.describe_expiry()};
}

// ---- TikTok ----

std::optional<std::string> TikTokConnectFlow::blocked_reason() const {
    return "TikTok needs a domain you own and have verified with them, and forces every post private until your app "
           "passes their content-posting audit (5-10 business days). Use Post by hand - the image and caption are "
           "ready in one click.";
}

ConnectResult TikTokConnectFlow::connect() { throw OAuthError(*blocked_reason()); }

// ---- The table ----

namespace {

template <typename Flow>
std::unique_ptr<ConnectFlow> make_flow(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                                       std::shared_ptr<net::HttpTransport> http) {
    return std::make_unique<Flow>(std::move(settings), std::move(secrets), std::move(http));
}

}  // namespace

const std::vector<std::pair<std::string, FlowFactory>>& FLOWS() {
    static const std::vector<std::pair<std::string, FlowFactory>> flows = {
        {"twitter", &make_flow<TwitterConnectFlow>},   {"facebook", &make_flow<MetaConnectFlow>},
        {"instagram", &make_flow<InstagramConnectFlow>}, {"threads", &make_flow<ThreadsConnectFlow>},
        {"tiktok", &make_flow<TikTokConnectFlow>},
    };
    return flows;
}

std::unique_ptr<ConnectFlow> build_flow(const std::string& platform, std::shared_ptr<SharedSettings> settings,
                                        std::shared_ptr<SecretStore> secrets,
                                        std::shared_ptr<net::HttpTransport> http) {
    for (const auto& [key, factory] : FLOWS())
        if (key == platform) return factory(std::move(settings), std::move(secrets), std::move(http));
    throw std::invalid_argument("no connect flow for platform \"" + platform + "\"");
}

}  // namespace jestrel
