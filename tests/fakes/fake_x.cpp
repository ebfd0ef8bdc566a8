#include "tests/fakes/fake_x.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <QByteArray>
#include <QByteArrayList>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace jestrel::testing {

namespace {

QByteArray bytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QByteArray& b) { return std::string(b.constData(), static_cast<std::size_t>(b.size())); }

// RFC 3986 unreserved characters stay, everything else is %XX: Qt's default.
QByteArray encode(std::string_view s) { return bytes(s).toPercentEncoding(); }

std::string form_decode(std::string_view s) {
    QByteArray b = bytes(s);
    b.replace('+', ' ');
    return str(QByteArray::fromPercentEncoding(b));
}

std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const QByteArray& item : bytes(text).split('&')) {
        if (item.isEmpty()) continue;
        const qsizetype eq = item.indexOf('=');
        if (eq < 0)
            out.emplace_back(form_decode(str(item)), "");
        else
            out.emplace_back(form_decode(str(item.left(eq))), form_decode(str(item.mid(eq + 1))));
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

Reply x_v2_unauthorized() {
    return Reply::json({{"title", "Unauthorized"}, {"type", "about:blank"}, {"status", 401}, {"detail", "Unauthorized"}},
                       401);
}

Reply x_invalid_request(const std::string& what) {
    return Reply::json({{"errors", Json::array({{{"message", what}}})},
                        {"title", "Invalid Request"},
                        {"detail", "One or more parameters to your request was invalid."},
                        {"type", "https://api.twitter.com/2/problems/invalid-request"}},
                       400);
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_oauth_header(std::string_view header) {
    if (header.size() < 6 || lower(std::string(header.substr(0, 6))) != "oauth ") return std::nullopt;
    std::map<std::string, std::string> out;
    for (const QByteArray& item : bytes(header.substr(6)).split(',')) {
        const std::string pair = trim(str(item));
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos || pair.size() < eq + 3 || pair[eq + 1] != '"' || pair.back() != '"')
            return std::nullopt;
        const std::string value = pair.substr(eq + 2, pair.size() - eq - 3);
        out[pair.substr(0, eq)] = str(QByteArray::fromPercentEncoding(bytes(value)));
    }
    return out;
}

std::string independent_oauth1_signature(std::string_view method, std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& params,
                                         std::string_view consumer_secret, std::string_view token_secret) {
    std::vector<std::pair<QByteArray, QByteArray>> encoded;
    for (const auto& [name, value] : params) encoded.emplace_back(encode(name), encode(value));
    std::sort(encoded.begin(), encoded.end());
    QByteArray normalized;
    for (const auto& [name, value] : encoded) {
        if (!normalized.isEmpty()) normalized += '&';
        normalized += name + '=' + value;
    }
    const QByteArray base = bytes(method).toUpper() + '&' + encode(url) + '&' + normalized.toPercentEncoding();
    const QByteArray key = encode(consumer_secret) + '&' + encode(token_secret);
    return str(QMessageAuthenticationCode::hash(base, key, QCryptographicHash::Sha1).toBase64());
}

FakeX::FakeX()
    : api_(net::Service::XApi, server_),
      web_(net::Service::XWeb, std::string(WEB)) {
    // The v1.1 upload is closed to self-serve apps; X answers it with its
    // "limited v1.1 access" refusal.
    server_.on("POST", "/1.1/media/upload.json", [this](const RecordedRequest&) {
        refuse("request to the retired v1.1 media upload");
        return Reply::json({{"errors", Json::array({{{"code", 453},
                                                     {"message",
                                                      "You currently have access to a subset of X API V2 endpoints "
                                                      "and limited v1.1 endpoints only."}}})}},
                           403);
    });

    server_.on("POST", "/2/media/upload", [this](const RecordedRequest& r) {
        if (std::string problem = auth_problem(r); !problem.empty()) {
            refuse(std::move(problem));
            return x_v2_unauthorized();
        }
        const auto* media = r.part("media");
        const auto* category = r.part("media_category");
        if (!media || media->filename.empty() || media->content.empty() || !category ||
            category->content != "tweet_image") {
            refuse("v2 upload without the media file part or media_category=tweet_image");
            return x_invalid_request("media and media_category are required");
        }
        return Reply::json({{"data",
                             {{"id", "720000000000000002"},
                              {"media_key", "3_720000000000000002"},
                              {"size", media->content.size()},
                              {"expires_after_secs", 86400}}}});
    });

    server_.on("POST", "/2/tweets", [this](const RecordedRequest& r) {
        if (std::string problem = auth_problem(r); !problem.empty()) {
            refuse(std::move(problem));
            return x_v2_unauthorized();
        }
        Json body;
        try {
            body = Json::parse(r.body);
        } catch (const Json::parse_error&) {
        }
        bool valid = r.header("Content-Type").starts_with("application/json") && body.is_object() &&
                     body.contains("text") && body["text"].is_string();
        if (!body.is_object()) body = Json::object();
        for (const auto& [key, value] : body.items()) {
            if (key == "text") continue;
            const bool media_ok = key == "media" && value.is_object() && value.size() == 1 &&
                                  value.contains("media_ids") && value["media_ids"].is_array() &&
                                  !value["media_ids"].empty() &&
                                  std::all_of(value["media_ids"].begin(), value["media_ids"].end(),
                                              [](const Json& id) { return id.is_string(); });
            valid = valid && media_ok;
        }
        if (!valid) {
            refuse("create post with a body X does not take: " + r.body);
            return x_invalid_request("bad create-post body");
        }
        const std::string id = "1800000000000000001";
        return Reply::json(
            {{"data", {{"id", id}, {"text", body["text"]}, {"edit_history_tweet_ids", Json::array({id})}}}}, 201);
    });

    server_.on("GET", "/2/users/me", [this](const RecordedRequest& r) {
        if (std::string problem = auth_problem(r); !problem.empty()) {
            refuse(std::move(problem));
            return x_v2_unauthorized();
        }
        return Reply::json({{"data", {{"id", "99"}, {"name", "Jestrel AI"}, {"username", "jestrel_ai"}}}});
    });

    server_.on("POST", "/2/oauth2/token", [this](const RecordedRequest& r) {
        const net::Fields form = r.form();
        const auto field = [&](std::string_view name) { return r.form_value(name).value_or(""); };
        std::lock_guard lock(mutex_);
        std::string problem;
        const std::string expected_auth =
            client_secret.empty() ? "" : "Basic " + str(bytes(client_id + ":" + client_secret).toBase64());
        if (field("grant_type") != "refresh_token" || field("client_id") != client_id)
            problem = "refresh without grant_type=refresh_token and the client id";
        else if (field("refresh_token") != refresh_token_)
            problem = "refresh with an unknown refresh token";
        else if (r.header("Authorization") != expected_auth)
            problem = "refresh with the wrong client authentication";
        if (!problem.empty()) {
            problems_.push_back(problem);
            return Reply::json(
                {{"error", "invalid_request"}, {"error_description", "Value passed for the token was invalid."}}, 400);
        }
        bearer_ = next_access_token_;
        Json answer = {{"token_type", "bearer"},
                       {"expires_in", next_expires_in_},
                       {"access_token", next_access_token_},
                       {"scope", "tweet.read tweet.write users.read offline.access media.write"}};
        if (!next_refresh_token_.empty()) {
            answer["refresh_token"] = next_refresh_token_;
            refresh_token_ = next_refresh_token_;
        }
        return Reply::json(answer);
    });
}

void FakeX::set_bearer(std::string token) {
    std::lock_guard lock(mutex_);
    bearer_ = std::move(token);
}

std::string FakeX::bearer() const {
    std::lock_guard lock(mutex_);
    return bearer_;
}

void FakeX::set_refresh_token(std::string token) {
    std::lock_guard lock(mutex_);
    refresh_token_ = std::move(token);
}

void FakeX::set_refresh_answer(std::string access_token, std::string refresh_token, long long expires_in) {
    std::lock_guard lock(mutex_);
    next_access_token_ = std::move(access_token);
    next_refresh_token_ = std::move(refresh_token);
    next_expires_in_ = expires_in;
}

std::vector<std::string> FakeX::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

std::vector<std::string> FakeX::signatures_seen() const {
    std::lock_guard lock(mutex_);
    return signatures_;
}

void FakeX::refuse(std::string problem) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
}

std::string FakeX::auth_problem(const RecordedRequest& r) {
    const std::string header = r.header("Authorization");
    if (header.starts_with("OAuth ")) return oauth1_problem(r);
    if (header.starts_with("Bearer ")) return header == "Bearer " + bearer() ? "" : "unknown bearer token";
    return "no credentials";
}

std::string FakeX::oauth1_problem(const RecordedRequest& r) {
    const auto oauth = parse_oauth_header(r.header("Authorization"));
    if (!oauth) return "no well-formed OAuth 1.0a header";
    const auto value = [&](const std::string& name) {
        const auto it = oauth->find(name);
        return it == oauth->end() ? std::string() : it->second;
    };
    const std::string signature = value("oauth_signature");
    {
        std::lock_guard lock(mutex_);
        signatures_.push_back(signature);
    }
    if (value("oauth_consumer_key") != keys.consumer_key) return "wrong consumer key";
    if (value("oauth_token") != keys.token) return "wrong access token";
    if (value("oauth_signature_method") != "HMAC-SHA1") return "not HMAC-SHA1";
    if (oauth->contains("oauth_version") && value("oauth_version") != "1.0") return "wrong oauth_version";
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const long long timestamp = std::atoll(value("oauth_timestamp").c_str());
    if (std::llabs(now - timestamp) > 300) return "timestamp too far from now";
    const std::string nonce = value("oauth_nonce");
    {
        std::lock_guard lock(mutex_);
        if (nonce.empty() || !nonces_.insert(nonce).second) return "missing or reused nonce";
    }

    // Rebuild what the client must have signed from the request as it arrived.
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::string host = lower(r.header("Host"));
    if (host.ends_with(":80")) host.resize(host.size() - 3);
    std::vector<std::pair<std::string, std::string>> params = decode_pairs(r.query_string);
    if (r.header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        const auto form = decode_pairs(r.body);
        params.insert(params.end(), form.begin(), form.end());
    }
    for (const auto& [name, v] : *oauth)
        if (name != "oauth_signature" && name != "realm") params.emplace_back(name, v);
    const std::string expected =
        independent_oauth1_signature(r.method, "http://" + host + path, params, keys.consumer_secret, keys.token_secret);
    if (signature != expected) return "signature mismatch: got " + signature + ", expected " + expected;
    return "";
}

}  // namespace jestrel::testing
