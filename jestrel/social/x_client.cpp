#include "jestrel/social/x_client.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include "jestrel/core/fileio.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/text.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/social/rate_limit.h"

namespace jestrel::xapi {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

}  // namespace

// ---- Signing ----

std::string oauth_encode(std::string_view bytes) { return net::percent_encode(bytes); }

std::string base_string_uri(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) throw std::invalid_argument("not an absolute address");
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") throw std::invalid_argument("not an http(s) address");
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
    if (host_end == std::string_view::npos) throw std::invalid_argument("unclosed IPv6 address");
    if (const std::size_t colon = authority.find(':', host_end); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) throw std::invalid_argument("address without a host");
    // The port is a number; anything else would end up verbatim in what we sign,
    // while the request itself could never go there.
    int port_number = 0;
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
        if (ec != std::errc() || end != port.data() + port.size() || port.front() == '+' || port_number < 1 ||
            port_number > 65535)
            throw std::invalid_argument("port is not a number from 1 to 65535");
    }

    std::string out = scheme + "://" + lower(host);
    const bool default_port =
        port.empty() || (scheme == "http" && port_number == 80) || (scheme == "https" && port_number == 443);
    if (!default_port) out += ":" + std::to_string(port_number);
    out += path;
    return out;
}

net::Fields decode_form(std::string_view text) {
    net::Fields fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            fields.emplace_back(net::form_decode(item), "");
        else
            fields.emplace_back(net::form_decode(item.substr(0, eq)), net::form_decode(item.substr(eq + 1)));
    }
    return fields;
}

net::Fields query_parameters(std::string_view url) {
    url = url.substr(0, url.find('#'));
    const std::size_t q = url.find('?');
    if (q == std::string_view::npos) return {};
    return decode_form(url.substr(q + 1));
}

std::string normalize_parameters(const net::Fields& params) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const auto& [name, value] : params) encoded.emplace_back(oauth_encode(name), oauth_encode(value));
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string signature_base_string(std::string_view method, std::string_view url, const net::Fields& params) {
    net::Fields all = query_parameters(url);
    all.insert(all.end(), params.begin(), params.end());
    std::string verb(method);
    std::transform(verb.begin(), verb.end(), verb.begin(), ascii_upper);
    return verb + "&" + oauth_encode(base_string_uri(url)) + "&" + oauth_encode(normalize_parameters(all));
}

std::string hmac_sha1_signature(std::string_view base_string, std::string_view consumer_secret,
                                std::string_view token_secret) {
    const std::string key = oauth_encode(consumer_secret) + "&" + oauth_encode(token_secret);
    const QByteArray digest = QMessageAuthenticationCode::hash(
        QByteArray(base_string.data(), qsizetype(base_string.size())), QByteArray(key.data(), qsizetype(key.size())),
        QCryptographicHash::Sha1);
    // Standard base64 with padding, as OAuth 1.0a signs.
    return digest.toBase64().toStdString();
}

std::string make_nonce() {
    // The system generator reads the kernel's secure source (getrandom).
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const quint32 word : words) {
        for (int shift = 28; shift >= 0; shift -= 4) out += HEX[(word >> shift) & 0x0F];
    }
    return out;
}

OAuth1Signature sign_request(std::string_view method, std::string_view url, const net::Fields& params,
                             const OAuth1Credentials& credentials, std::string_view nonce, std::string_view timestamp,
                             bool include_version) {
    OAuth1Signature out;
    out.oauth_params = {
        {"oauth_consumer_key", credentials.consumer_key},
        {"oauth_nonce", std::string(nonce)},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", std::string(timestamp)},
    };
    if (!credentials.token.empty()) out.oauth_params.emplace_back("oauth_token", credentials.token);
    if (include_version) out.oauth_params.emplace_back("oauth_version", "1.0");

    net::Fields signed_params = out.oauth_params;
    signed_params.insert(signed_params.end(), params.begin(), params.end());
    out.base_string = signature_base_string(method, url, signed_params);
    out.signature = hmac_sha1_signature(out.base_string, credentials.consumer_secret, credentials.token_secret);

    out.oauth_params.emplace_back("oauth_signature", out.signature);
    std::sort(out.oauth_params.begin(), out.oauth_params.end());
    out.header = "OAuth ";
    for (std::size_t i = 0; i < out.oauth_params.size(); ++i) {
        if (i) out.header += ", ";
        out.header += oauth_encode(out.oauth_params[i].first) + "=\"" + oauth_encode(out.oauth_params[i].second) + "\"";
    }
    return out;
}

// ---- Answers ----

std::string image_content_type(const std::filesystem::path& path) {
    const std::string ext = lower(path.extension().string());
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    return "application/octet-stream";
}

std::string error_detail(const Json& answer) {
    if (!answer.is_object()) return {};
    const auto text_member = [&](const Json& object, const char* key) -> std::string {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (std::string detail = text_member(answer, "detail"); !detail.empty()) return detail;
    if (const auto errors = answer.find("errors"); errors != answer.end() && errors->is_array()) {
        std::string joined;
        for (const Json& error : *errors) {
            const std::string message = error.is_object() ? text_member(error, "message") : net::json_text(error);
            if (message.empty()) continue;
            if (!joined.empty()) joined += "; ";
            joined += message;
        }
        if (!joined.empty()) return joined;
    }
    for (const char* key : {"title", "error_description", "error"})
        if (std::string text = text_member(answer, key); !text.empty()) return text;
    return {};
}

// ---- The client ----

XApiClient::XApiClient(OAuth1Credentials credentials, std::shared_ptr<net::HttpTransport> http)
    : credentials_(std::move(credentials)), http_(http ? std::move(http) : net::shared_http_client()) {}

net::HttpResponse XApiClient::send_signed(net::HttpRequest request) const {
    std::string signature;
    return send(std::move(request), signature);
}

net::HttpResponse XApiClient::send(net::HttpRequest request, std::string& signature) const {
    net::Fields params = request.query;
    if (request.form) params.insert(params.end(), request.form->begin(), request.form->end());
    const OAuth1Signature signed_request =
        sign_request(request.method, request.url, params, credentials_, make_nonce(), std::to_string(std::time(nullptr)));
    signature = signed_request.signature;
    std::erase_if(request.headers, [](const auto& h) { return lower(h.first) == "authorization"; });
    request.headers.emplace_back("Authorization", signed_request.header);
    request.raise_for_status = false;
    return http_->send(request);
}

std::string XApiClient::redact(std::string message, const std::string& signature) const {
    std::vector<std::string> values;
    for (const std::string* secret : {&credentials_.consumer_key, &credentials_.consumer_secret, &credentials_.token,
                                      &credentials_.token_secret, &signature}) {
        // Very short values would blank out ordinary words; real keys are long.
        if (secret->size() < 4) continue;
        values.push_back(*secret);
        values.push_back(oauth_encode(*secret));
    }
    return redact_values(message, std::move(values));
}

Json XApiClient::answer_of(const net::HttpResponse& response, std::string_view what,
                           const std::string& signature) const {
    throw_if_x_rate_limited(response);
    if (response.status >= 400) {
        Json answer;
        try {
            answer = Json::parse(response.text());
        } catch (const Json::parse_error&) {
        }
        // Blank out echoed secrets before cutting, so no part of one survives the cut.
        const std::string detail = redact(error_detail(answer), signature);
        std::string message = "X refused the " + std::string(what) + " (HTTP " + std::to_string(response.status) + ")";
        if (!detail.empty()) message += ": " + text::shorten(detail, X_ERROR_DETAIL_LENGTH);
        throw XApiError(message, response.status);
    }
    return response.json();  // net::HttpError (BadResponse) when it is not JSON
}

namespace {

Json data_of(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    const auto it = answer.find("data");
    return it == answer.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string media_id_of(const Json& answer) {
    if (!answer.is_object()) return {};
    const auto text_at = [](const Json& holder, const char* key) -> std::string {
        if (!holder.is_object()) return {};
        const auto it = holder.find(key);
        if (it == holder.end() || !(it->is_string() || it->is_number_integer() || it->is_number_unsigned())) return {};
        return net::json_text(*it);
    };
    if (const auto data = answer.find("data"); data != answer.end())
        if (std::string id = text_at(*data, "id"); !id.empty()) return id;
    if (std::string id = text_at(answer, "id"); !id.empty()) return id;
    return text_at(answer, "media_id_string");
}

std::string XApiClient::upload_media(const std::filesystem::path& image) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec)) throw JestrelError("image file not found: " + image.string());
    std::optional<std::string> bytes = read_file(image);
    if (!bytes) throw JestrelError("could not read the image file " + image.string());

    // The v2 upload on the API host: X no longer serves the old upload host to
    // self-serve apps. Only the query and form fields are signed, so the
    // multipart body (the picture and its category) stays out of the signature.
    net::HttpRequest request{
        .method = "POST",
        .url = net::service_url(net::Service::XApi, "/2/media/upload"),
        .multipart = {net::MultipartPart::file("media", std::move(*bytes), image.filename().string(),
                                               image_content_type(image)),
                      net::MultipartPart::field("media_category", "tweet_image")},
        .timeout = timeout,
    };
    std::string signature;
    const net::HttpResponse response = send(std::move(request), signature);
    if (std::string id = media_id_of(answer_of(response, "media upload", signature)); !id.empty()) return id;
    throw XApiError("X answered the media upload without a media id", 0);
}

Json XApiClient::create_post(const std::string& text, const std::optional<std::vector<std::string>>& media_ids) const {
    Json body = {{"text", text}};
    if (media_ids) body["media"] = {{"media_ids", *media_ids}};
    net::HttpRequest request{
        .method = "POST",
        .url = net::service_url(net::Service::XApi, "/2/tweets"),
        .json = std::move(body),
        .timeout = timeout,
    };
    std::string signature;
    const net::HttpResponse response = send(std::move(request), signature);
    return data_of(answer_of(response, "post", signature));
}

Json XApiClient::get_me() const {
    net::HttpRequest request{
        .method = "GET",
        .url = net::service_url(net::Service::XApi, "/2/users/me"),
        .timeout = timeout,
    };
    std::string signature;
    const net::HttpResponse response = send(std::move(request), signature);
    return data_of(answer_of(response, "account lookup", signature));
}

}  // namespace jestrel::xapi
