#include "tests/fakes/fake_auth.h"

#include <chrono>

#include <QByteArray>
#include <QByteArrayList>
#include <QCryptographicHash>

namespace jestrel::testing {

namespace {

QByteArray bytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QByteArray& b) { return std::string(b.constData(), static_cast<std::size_t>(b.size())); }

std::string form_decode(std::string_view s) {
    QByteArray b = bytes(s);
    b.replace('+', ' ');
    return str(QByteArray::fromPercentEncoding(b));
}

// Form encoding as browsers and our sign-in write it: "+" for a blank.
std::string form_encode(const AuthParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += str(bytes(name).toPercentEncoding(" ")).append("=") + str(bytes(value).toPercentEncoding(" "));
    }
    for (char& c : out)
        if (c == ' ') c = '+';
    return out;
}

// The S256 challenge of a verifier, computed with Qt rather than the program's code.
std::string s256(std::string_view verifier) {
    return str(QCryptographicHash::hash(bytes(verifier), QCryptographicHash::Sha256)
                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return "";
}

std::vector<std::string> names_of(const net::Fields& fields) {
    std::vector<std::string> names;
    for (const auto& field : fields) names.push_back(field.first);
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

std::string value_of(const net::Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return "";
}

// The redirect that sends the browser back with a fresh code and the state.
Reply send_back(const std::string& redirect_uri, const std::string& code, const std::string& state) {
    Reply reply = Reply::text(302, "");
    const char glue = redirect_uri.find('?') == std::string::npos ? '?' : '&';
    reply.headers.emplace_back("Location", redirect_uri + glue + form_encode({{"code", code}, {"state", state}}));
    return reply;
}

// The checks every consent page makes; "" when the request is acceptable.
std::string consent_problem(const RecordedRequest& r, const std::vector<std::string>& expected_names,
                            const std::string& client_id, const std::string& registered_redirect_uri,
                            const std::string& scope) {
    if (names_of(r.query) != expected_names)
        return "consent parameters " + joined(names_of(r.query)) + " instead of " + joined(expected_names);
    if (value_of(r.query, "client_id") != client_id) return "consent for an unknown client id";
    if (value_of(r.query, "redirect_uri") != registered_redirect_uri)
        return "consent redirect_uri " + value_of(r.query, "redirect_uri") + " is not the registered one";
    if (value_of(r.query, "response_type") != "code") return "consent without response_type=code";
    if (value_of(r.query, "scope") != scope) return "consent scope " + value_of(r.query, "scope");
    if (value_of(r.query, "state").size() < 16) return "consent without a state";
    return "";
}

Reply consent_refused(const std::string& problem) {
    return Reply::text(400, "<html><body>Something went wrong: " + problem + "</body></html>", "text/html");
}

Reply graph_error(const std::string& message, int code) {
    return Reply::json(
        {{"error", {{"message", message}, {"type", "OAuthException"}, {"code", code}, {"fbtrace_id", "AbCdEf123"}}}},
        400);
}

}  // namespace

// ---- BrowserStandIn ----

Authorizer BrowserStandIn::authorizer() {
    return [this](const std::string& url, const AuthParams& params, std::optional<int>, std::chrono::seconds,
                  const PasteAddress&, const SignInOptions& options) {
        {
            std::lock_guard lock(mutex_);
            calls_secure_.push_back(options.secure);
        }
        return run(url, params, options.secure);
    };
}

std::vector<BrowserStandIn::Call> BrowserStandIn::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::map<std::string, std::string> BrowserStandIn::run(const std::string& url, const AuthParams& params,
                                                       bool secure) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({url, params});
    }
    // The listener's own address: https when the sign-in asked for TLS.
    const std::string redirect_uri =
        secure && this->redirect_uri.rfind("http://", 0) == 0 ? "https://" + this->redirect_uri.substr(7)
                                                               : this->redirect_uri;
    AuthParams sent = params;
    sent.emplace_back("redirect_uri", redirect_uri);
    const net::HttpResponse page = net::http_client().send({
        .url = url + "?" + form_encode(sent),
        .raise_for_status = false,
        .follow_redirects = false,
    });
    const std::string location = page.header("Location");
    if (page.status != 302 || location.rfind(redirect_uri, 0) != 0)
        throw OAuthError("the consent page answered HTTP " + std::to_string(page.status) + " without sending you back");

    std::map<std::string, std::string> callback;
    const std::size_t query = location.find('?');
    const std::string_view text = query == std::string::npos ? "" : std::string_view(location).substr(query + 1);
    for (const QByteArray& item : bytes(text).split('&')) {
        const qsizetype eq = item.indexOf('=');
        const std::string name = form_decode(str(eq < 0 ? item : item.left(eq)));
        const std::string value = eq < 0 ? "" : form_decode(str(item.mid(eq + 1)));
        if (!value.empty()) callback.emplace(name, value);  // the first value wins; empty ones are dropped
    }
    if (tamper) tamper(callback);
    if (const auto error = callback.find("error"); error != callback.end()) {
        const auto description = callback.find("error_description");
        throw OAuthError(description != callback.end() ? description->second : error->second);
    }
    callback["redirect_uri"] = redirect_uri;
    return callback;
}

// ---- AuthorizationLedger ----

std::string AuthorizationLedger::issue(std::string prefix, Grant grant) {
    std::lock_guard lock(mutex_);
    std::string code = prefix + "-code-" + std::to_string(next_++) + "-b1c2d3";
    grants_[code] = std::move(grant);
    return code;
}

std::optional<AuthorizationLedger::Grant> AuthorizationLedger::redeem(const std::string& code) {
    std::lock_guard lock(mutex_);
    const auto it = grants_.find(code);
    if (it == grants_.end()) return std::nullopt;
    Grant grant = std::move(it->second);
    grants_.erase(it);
    return grant;
}

void AuthorizationLedger::note(std::string problem) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
}

std::vector<std::string> AuthorizationLedger::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

// ---- X ----

FakeXAuth::FakeXAuth()
    : web_(net::Service::XWeb, server_), api_(net::Service::XApi, server_) {
    server_.on("GET", "/i/oauth2/authorize", [this](const RecordedRequest& r) {
        std::string problem = consent_problem(
            r, {"response_type", "client_id", "scope", "state", "code_challenge", "code_challenge_method", "redirect_uri"},
            client_id, registered_redirect_uri, "tweet.read tweet.write users.read offline.access media.write");
        if (problem.empty() && value_of(r.query, "code_challenge_method") != "S256") problem = "challenge method not S256";
        if (problem.empty() && value_of(r.query, "code_challenge").size() != 43) problem = "challenge not 43 characters";
        if (!problem.empty()) {
            ledger_.note(problem);
            return consent_refused(problem);
        }
        const std::string code = ledger_.issue(
            "x", {client_id, value_of(r.query, "redirect_uri"), value_of(r.query, "code_challenge")});
        return send_back(value_of(r.query, "redirect_uri"), code, value_of(r.query, "state"));
    });

    server_.on("POST", "/2/oauth2/token", [this](const RecordedRequest& r) {
        const net::Fields form = r.form();
        const auto refuse = [&](const std::string& problem, const std::string& error, const std::string& description,
                                int status = 400) {
            ledger_.note(problem);
            return Reply::json({{"error", error}, {"error_description", description}}, status);
        };
        const std::vector<std::string> expected = {"grant_type", "code", "client_id", "redirect_uri", "code_verifier"};
        if (names_of(form) != expected)
            return refuse("token form " + joined(names_of(form)), "invalid_request", "Missing required parameter.");
        if (value_of(form, "grant_type") != "authorization_code")
            return refuse("grant type " + value_of(form, "grant_type"), "invalid_request", "Invalid grant_type.");
        const std::string expected_auth =
            client_secret.empty() ? "" : "Basic " + str(bytes(client_id + ":" + client_secret).toBase64());
        if (r.header("Authorization") != expected_auth)
            return refuse("token request with the wrong client authentication", "unauthorized_client",
                          "Missing valid authorization header", 401);
        const auto grant = ledger_.redeem(value_of(form, "code"));
        if (!grant)
            return refuse("unknown or spent code", "invalid_request",
                          "Value passed for the authorization code was invalid.");
        if (value_of(form, "client_id") != grant->client_id)
            return refuse("code of another client", "invalid_request", "Invalid client id.");
        if (value_of(form, "redirect_uri") != grant->redirect_uri)
            return refuse("redirect_uri differs from the consent request", "invalid_request",
                          "Value passed for the redirect uri did not match the uri of the authorization code.");
        if (s256(value_of(form, "code_verifier")) != grant->challenge)
            return refuse("verifier does not match the challenge", "invalid_request",
                          "Value passed for the code verifier did not match the code challenge.");
        Json answer = {{"token_type", "bearer"},
                       {"expires_in", expires_in},
                       {"access_token", access_token},
                       {"scope", "tweet.read tweet.write users.read offline.access media.write"}};
        if (!refresh_token.empty()) answer["refresh_token"] = refresh_token;
        return Reply::json(answer);
    });

    server_.on("GET", "/2/users/me", [this](const RecordedRequest& r) {
        if (r.header("Authorization") != "Bearer " + access_token) {
            ledger_.note("users/me without the issued bearer token");
            return Reply::json({{"title", "Unauthorized"}, {"status", 401}, {"detail", "Unauthorized"}}, 401);
        }
        return Reply::json({{"data", {{"id", "2244994945"}, {"name", "Jestrel AI"}, {"username", username}}}});
    });
}

// ---- Meta ----

Json FakeMetaAuth::page(const std::string& id, const std::string& name, const std::string& token,
                        const std::string& instagram_id, const std::string& instagram_username) {
    Json page = {{"id", id}, {"name", name}, {"access_token", token}};
    if (!instagram_id.empty()) {
        page["instagram_business_account"] = {{"id", instagram_id}};
        if (!instagram_username.empty()) page["instagram_business_account"]["username"] = instagram_username;
    }
    return page;
}

FakeMetaAuth::FakeMetaAuth()
    : pages(Json::array({page("104938776612345", "Jestrel Test Page", "EAAGpage-token-7f3c9a", "17841405822304914",
                              "jestrel.tests")})),
      web_(net::Service::FacebookWeb, server_), graph_(net::Service::Graph, server_) {
    static const std::string PAGE_FIELDS = "id,name,access_token,instagram_business_account{id,username}";

    server_.on("GET", "/v25.0/dialog/oauth", [this](const RecordedRequest& r) {
        const std::string problem =
            consent_problem(r, {"client_id", "response_type", "scope", "state", "redirect_uri"}, app_id,
                            registered_redirect_uri,
                            "pages_show_list,pages_manage_posts,pages_read_engagement,read_insights,"
                            "business_management,instagram_basic,instagram_content_publish,"
                            "instagram_manage_insights");
        if (!problem.empty()) {
            ledger_.note(problem);
            return consent_refused(problem);
        }
        const std::string code = ledger_.issue("fb", {app_id, value_of(r.query, "redirect_uri"), ""});
        return send_back(value_of(r.query, "redirect_uri"), code, value_of(r.query, "state"));
    });

    server_.on("GET", "/v25.0/oauth/access_token", [this](const RecordedRequest& r) {
        const auto refuse = [&](const std::string& problem, const std::string& message, int code) {
            ledger_.note(problem);
            return graph_error(message, code);
        };
        if (value_of(r.query, "grant_type") == "fb_exchange_token") {
            const std::vector<std::string> expected = {"grant_type", "client_id", "client_secret", "fb_exchange_token"};
            if (names_of(r.query) != expected)
                return refuse("long-lived exchange query " + joined(names_of(r.query)), "Missing parameter.", 100);
            if (value_of(r.query, "client_id") != app_id || value_of(r.query, "client_secret") != app_secret)
                return refuse("wrong app id or secret", "Error validating client secret.", 1);
            if (value_of(r.query, "fb_exchange_token") != user_token)
                return refuse("long-lived exchange of an unknown token",
                              "Invalid OAuth access token - Cannot parse access token", 190);
            if (!long_lived_exchange_works) return graph_error("Session has expired.", 190);
            return Reply::json(
                {{"access_token", long_user_token}, {"token_type", "bearer"}, {"expires_in", long_expires_in}});
        }
        const std::vector<std::string> expected = {"client_id", "client_secret", "code", "redirect_uri"};
        if (names_of(r.query) != expected)
            return refuse("token query " + joined(names_of(r.query)), "Missing parameter.", 100);
        if (value_of(r.query, "client_id") != app_id || value_of(r.query, "client_secret") != app_secret)
            return refuse("wrong app id or secret", "Error validating client secret.", 1);
        const auto grant = ledger_.redeem(value_of(r.query, "code"));
        if (!grant) return refuse("unknown or spent code", "This authorization code has been used.", 100);
        if (value_of(r.query, "redirect_uri") != grant->redirect_uri)
            return refuse("redirect_uri differs from the consent request",
                          "Error validating verification code. Please make sure your redirect_uri is identical to "
                          "the one you used in the OAuth dialog request",
                          100);
        // What Meta hands out for a code: a user token good for about an hour.
        return Reply::json({{"access_token", user_token}, {"token_type", "bearer"}, {"expires_in", 3600}});
    });

    server_.on("GET", "/v25.0/me/accounts", [this](const RecordedRequest& r) {
        if (names_of(r.query) != std::vector<std::string>{"fields", "access_token"} ||
            value_of(r.query, "fields") != PAGE_FIELDS) {
            ledger_.note("Page listing query " + r.query_string);
            return graph_error("(#100) Unknown fields", 100);
        }
        const std::string token = value_of(r.query, "access_token");
        if (token != user_token && token != long_user_token) {
            ledger_.note("Page listing without the user token");
            return graph_error("Invalid OAuth access token - Cannot parse access token", 190);
        }
        // Page tokens live as long as the user token they were listed with:
        // an hour for the short-lived one, with no set end for a long-lived one.
        {
            const std::lock_guard lock(mutex_);
            for (const Json& page : pages)
                if (page.is_object() && page.contains("access_token"))
                    page_token_lifetimes_[text_of(page["access_token"])] = token == user_token ? 3600 : 0;
        }
        return Reply::json({{"data", pages}, {"paging", {{"cursors", {{"before", "QVFIUb"}, {"after", "QVFIUa"}}}}}});
    });

    server_.on("GET", "/v25.0/[^/]+", [this](const RecordedRequest& r) {
        const std::string id = r.path.substr(std::string("/v25.0/").size());
        if (names_of(r.query) != std::vector<std::string>{"fields", "access_token"} ||
            value_of(r.query, "fields") != PAGE_FIELDS) {
            ledger_.note("Page read query " + r.query_string);
            return graph_error("(#100) Unknown fields", 100);
        }
        bool page_token = false;
        for (const Json& page : pages)
            if (page.is_object() && text_of(page.value("access_token", Json())) == value_of(r.query, "access_token"))
                page_token = true;
        if (!page_token) {
            ledger_.note("Page read without a Page token");
            return graph_error("Invalid OAuth access token - Cannot parse access token", 190);
        }
        for (const Json& page : pages)
            if (page.is_object() && text_of(page.value("id", Json())) == id) return Reply::json(page);
        return graph_error("Unsupported get request. Object with ID '" + id +
                               "' does not exist, cannot be loaded due to missing permissions, or does not support "
                               "this operation.",
                           100);
    });

    // The token debugger, asked with the app token "{app id}|{app secret}".
    server_.on("GET", "/v25.0/debug_token", [this](const RecordedRequest& r) {
        if (names_of(r.query) != std::vector<std::string>{"input_token", "access_token"}) {
            ledger_.note("debug_token query " + r.query_string);
            return graph_error("(#100) Missing parameter", 100);
        }
        if (value_of(r.query, "access_token") != app_id + "|" + app_secret) {
            ledger_.note("debug_token without the app token");
            return graph_error("Invalid OAuth access token - Cannot parse access token", 190);
        }
        const std::lock_guard lock(mutex_);
        const auto lifetime = page_token_lifetimes_.find(value_of(r.query, "input_token"));
        if (lifetime == page_token_lifetimes_.end())
            return Reply::json({{"data", {{"is_valid", false}, {"error", {{"code", 190}, {"message", "Invalid token"}}}}}});
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
        return Reply::json({{"data",
                             {{"app_id", app_id},
                              {"type", "PAGE"},
                              {"is_valid", true},
                              {"expires_at", lifetime->second == 0 ? 0 : now + lifetime->second},
                              {"scopes", Json::array({"pages_show_list", "pages_manage_posts"})}}}});
    });
}

// ---- Threads ----

FakeThreadsAuth::FakeThreadsAuth()
    : web_(net::Service::ThreadsWeb, server_), graph_(net::Service::ThreadsGraph, server_) {
    server_.on("GET", "/oauth/authorize", [this](const RecordedRequest& r) {
        const std::string problem = consent_problem(r, {"client_id", "response_type", "scope", "state", "redirect_uri"},
                                                    app_id, registered_redirect_uri,
                                                    "threads_basic,threads_content_publish,threads_manage_insights");
        if (!problem.empty()) {
            ledger_.note(problem);
            return consent_refused(problem);
        }
        const std::string code = ledger_.issue("th", {app_id, value_of(r.query, "redirect_uri"), ""});
        return send_back(value_of(r.query, "redirect_uri"), code, value_of(r.query, "state"));
    });

    server_.on("POST", "/oauth/access_token", [this](const RecordedRequest& r) {
        const net::Fields form = r.form();
        const auto refuse = [&](const std::string& problem, const std::string& message) {
            ledger_.note(problem);
            return graph_error(message, 100);
        };
        const std::vector<std::string> expected = {"client_id", "client_secret", "grant_type", "code", "redirect_uri"};
        if (names_of(form) != expected) return refuse("token form " + joined(names_of(form)), "Missing parameter.");
        if (value_of(form, "client_id") != app_id || value_of(form, "client_secret") != app_secret)
            return refuse("wrong app id or secret", "Error validating client secret.");
        if (value_of(form, "grant_type") != "authorization_code")
            return refuse("grant type " + value_of(form, "grant_type"), "Unsupported grant_type.");
        const auto grant = ledger_.redeem(value_of(form, "code"));
        if (!grant) return refuse("unknown or spent code", "Invalid authorization code.");
        if (value_of(form, "redirect_uri") != grant->redirect_uri)
            return refuse("redirect_uri differs from the consent request", "Error validating verification code.");
        return Reply::json({{"access_token", short_token}, {"user_id", 25140000000000001LL}});
    });

    server_.on("GET", "/access_token", [this](const RecordedRequest& r) {
        if (names_of(r.query) != std::vector<std::string>{"grant_type", "client_secret", "access_token"} ||
            value_of(r.query, "grant_type") != "th_exchange_token" || value_of(r.query, "client_secret") != app_secret ||
            value_of(r.query, "access_token") != short_token) {
            ledger_.note("long-lived exchange query " + joined(names_of(r.query)));
            return graph_error("Invalid parameter", 100);
        }
        if (!long_lived_gives_token) return graph_error("Session has expired.", 190);
        return Reply::json({{"access_token", long_token}, {"token_type", "bearer"}, {"expires_in", long_expires_in}});
    });

    server_.on("GET", "/v1.0/me", [this](const RecordedRequest& r) {
        const std::string token = long_lived_gives_token ? long_token : short_token;
        if (value_of(r.query, "fields") != "id,username" || value_of(r.query, "access_token") != token) {
            ledger_.note("user read query " + joined(names_of(r.query)) + " or token");
            return graph_error("Invalid OAuth access token - Cannot parse access token", 190);
        }
        return Reply::json({{"id", user_id}, {"username", username}});
    });
}

}  // namespace jestrel::testing
