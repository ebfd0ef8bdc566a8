#include "jestrel/net/http_client.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <curl/curl.h>

#include "jestrel/core/logging.h"

namespace jestrel::net {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "45 s", "1.5 s", "0.3 s": the limit as a person would say it.
std::string seconds_text(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    std::string out = std::to_string(ms / 1000);
    if (long long rest = ms % 1000; rest != 0) {
        std::string frac = std::to_string(rest);
        frac.insert(0, 3 - frac.size(), '0');
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + " s";
}

// ---- libcurl ----

// Starts libcurl once (curl_global_init must not run twice at the same time; a
// function-local static runs it exactly once however many threads ask).
// HttpError when it cannot start, which every caller already treats as a
// failed request.
void start_curl() {
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // Only its TLS back-end can refuse to start.
    if (!started)
        throw HttpError(HttpError::Kind::Transport, "HTTP requests need libcurl, which could not be initialised");
}

// Loopback addresses never go through a proxy: the local writer and the sign-in
// listener live there, and a proxy could not reach them anyway.
std::string no_proxy_list() {
    const char* env = std::getenv("no_proxy");
    if (!env || !*env) env = std::getenv("NO_PROXY");
    std::string list = env ? env : "";
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.0/8,::1";
}

std::string append_query(const std::string& url, const Fields& query) {
    if (query.empty()) return url;
    const std::size_t hash = url.find('#');
    std::string base = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    if (base.find('?') == std::string::npos)
        base += '?';
    else if (base.back() != '?' && base.back() != '&')
        base += '&';
    return base + encode_fields(query) + fragment;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Fields*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response begins (after 100 Continue or a redirect)
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        headers->emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                              std::string(trim_http_space(line.substr(colon + 1))));
    }
    return size * count;
}

template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
    if (const CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
        throw HttpError(HttpError::Kind::InvalidRequest,
                        std::string("the HTTP request could not be prepared: ") + curl_easy_strerror(rc));
}

bool has_header(const Fields& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return true;
    return false;
}

}  // namespace

// ---- Encoding helpers ----

namespace {

// Every byte outside the unreserved set as %XX; a blank as "+" when asked.
std::string url_encode(std::string_view bytes, bool plus_for_blank) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out += c;
        } else if (b == ' ' && plus_for_blank) {
            out += '+';
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
        }
    }
    return out;
}

std::string join_fields(const Fields& fields, bool plus_for_blank) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(name, plus_for_blank);
        out += '=';
        out += url_encode(value, plus_for_blank);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<long long> json_seconds(const Json& answer, const char* key) {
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

std::string percent_encode(std::string_view bytes) { return url_encode(bytes, false); }

std::string encode_form_fields(const Fields& fields) { return join_fields(fields, true); }

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string encode_fields(const Fields& fields) { return join_fields(fields, false); }

std::string decode_utf8_lossy(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t pos = 0;
    while (pos < s.size()) {
        const unsigned char lead = byte(pos);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++pos;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        }
        if (length == 0) {
            out += REPLACEMENT;
            ++pos;
            continue;
        }
        // Consume the longest prefix that could still start a valid sequence; an
        // incomplete one counts as a single replacement (maximal subpart).
        std::size_t taken = 1;
        while (taken < length && pos + taken < s.size()) {
            const unsigned char b = byte(pos + taken);
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
            ++taken;
        }
        if (taken == length)
            out.append(s.substr(pos, length));
        else
            out += REPLACEMENT;
        pos += taken;
    }
    return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
    start_curl();
    std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // libcurl reads a C string: a NUL byte would silently cut the address short,
    // and we would go on with a different address from the one we were given.
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string result(value);
        curl_free(value);
        return result;
    };
    UrlParts parts;
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    parts.scheme = *scheme;
    for (char& c : parts.scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    parts.host = *host;
    if (const auto port = part(CURLUPART_PORT)) {
        // libcurl takes ":0", but nothing can be reached there.
        parts.port = std::atoi(port->c_str());
        if (*parts.port < 1 || *parts.port > 65535) return std::nullopt;
    }
    parts.path = part(CURLUPART_PATH).value_or("/");
    if (parts.path.empty()) parts.path = "/";
    return parts;
}

std::string safe_target(std::string_view url) {
    std::optional<UrlParts> parts;
    try {
        parts = parse_url(url);
    } catch (const HttpError&) {
        // Without libcurl nothing can be shown safely; the failure that matters
        // is reported by the request itself.
    }
    if (parts) {
        std::string out = parts->host;
        if (parts->port) out += ":" + std::to_string(*parts->port);
        return out + parts->path;
    }
    return "(invalid address)";
}

// ---- Records ----

MultipartPart MultipartPart::field(std::string name, std::string value) {
    return MultipartPart{std::move(name), std::move(value), std::nullopt, ""};
}

MultipartPart MultipartPart::file(std::string name, std::string bytes, std::string filename,
                                  std::string content_type) {
    return MultipartPart{std::move(name), std::move(bytes), std::move(filename), std::move(content_type)};
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return value;
    return {};
}

std::string HttpResponse::text() const { return decode_utf8_lossy(body); }

Json HttpResponse::json() const {
    try {
        return Json::parse(text());
    } catch (const Json::parse_error&) {
        throw HttpError(HttpError::Kind::BadResponse,
                        (origin.empty() ? std::string("the server") : origin) + " answered with something that is not JSON");
    }
}

HttpStatusError::HttpStatusError(HttpResponse response)
    : HttpError(Kind::Status, (response.origin.empty() ? std::string("the request") : response.origin) +
                                  " returned HTTP " + std::to_string(response.status)),
      response_(std::move(response)) {}

// ---- Transports ----

HttpResponse HttpTransport::send(const HttpRequest& request) {
    HttpResponse response;
    try {
        response = perform(request);
    } catch (const HttpError& e) {
        if (request.log_failures) logging::warning("http request failed: %s", e.what());
        throw;
    }
    if (response.origin.empty()) response.origin = request.method + " " + safe_target(request.url);
    if (request.raise_for_status && response.status >= 400) {
        HttpStatusError error(std::move(response));
        if (request.log_failures) logging::warning("http request failed: %s", error.what());
        throw error;
    }
    return response;
}

HttpTransport& http_client() { return *shared_http_client(); }

std::shared_ptr<HttpTransport> shared_http_client() {
    static const std::shared_ptr<HttpTransport> instance = std::make_shared<CurlTransport>();
    return instance;
}

HttpResponse CurlTransport::perform(const HttpRequest& request) {
    using Kind = HttpError::Kind;
    start_curl();  // first, so a libcurl that cannot start is what the failure says

    const std::string origin = request.method + " " + safe_target(request.url);
    const auto parts = parse_url(request.url);
    if (!parts) throw HttpError(Kind::InvalidRequest, request.method + " request has no valid http(s) address");
    const int body_kinds = int(request.json.has_value()) + int(request.form.has_value()) +
                           int(!request.multipart.empty()) + int(request.raw_body.has_value());
    if (body_kinds > 1) throw std::invalid_argument("an HTTP request carries at most one kind of body");
    if (request.timeout.count() <= 0) throw std::invalid_argument("an HTTP request needs a positive time limit");

    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) throw HttpError(Kind::Transport, origin + " failed: libcurl could not start a transfer");
    CURL* h = easy.get();

    const std::string url = append_query(request.url, request.query);
    const std::string no_proxy = no_proxy_list();
    set_option(h, CURLOPT_URL, url.c_str());
    set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_NOPROXY, no_proxy.c_str());
    set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set_option(h, CURLOPT_USERAGENT, "JestrelAI/" JESTREL_VERSION);
    if (request.follow_redirects) {
        set_option(h, CURLOPT_FOLLOWLOCATION, 1L);
        set_option(h, CURLOPT_MAXREDIRS, 10L);
        set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (request.basic_auth) {
        set_option(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set_option(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
        set_option(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }

    // Body. The strings must outlive the transfer, so they live in this frame.
    std::string body;
    std::string content_type;
    std::unique_ptr<curl_mime, CurlDeleter> mime;
    const bool has_body = body_kinds == 1;
    if (request.json) {
        body = request.json->dump(-1, ' ', false, Json::error_handler_t::replace);
        content_type = "application/json";
    } else if (request.form) {
        body = encode_fields(*request.form);
        content_type = "application/x-www-form-urlencoded";
    } else if (request.raw_body) {
        body = *request.raw_body;
        content_type = request.raw_content_type;
    } else if (!request.multipart.empty()) {
        mime.reset(curl_mime_init(h));
        for (const MultipartPart& part : request.multipart) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.filename) {
                curl_mime_filename(p, part.filename->c_str());
                curl_mime_type(p, part.content_type.empty() ? "application/octet-stream" : part.content_type.c_str());
            } else if (!part.content_type.empty()) {
                curl_mime_type(p, part.content_type.c_str());
            }
        }
    }

    if (request.method == "GET" && !has_body) {
        set_option(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set_option(h, CURLOPT_NOBODY, 1L);
    } else {
        if (mime) {
            set_option(h, CURLOPT_MIMEPOST, mime.get());
        } else if (has_body || request.method == "POST") {
            set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set_option(h, CURLOPT_POSTFIELDS, body.c_str());
        }
        if (request.method != "POST") set_option(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    std::unique_ptr<curl_slist, CurlDeleter> header_list;
    const auto add_header = [&](const std::string& line) {
        // On success the list keeps its head; on failure the old list is untouched.
        curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
        if (!head) throw std::bad_alloc();
        if (head != header_list.get()) {
            (void)header_list.release();
            header_list.reset(head);
        }
    };
    for (const auto& [name, value] : request.headers) {
        if (mime && ascii_iequals(name, "Content-Type")) continue;  // the boundary is libcurl's
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!mime && !has_header(request.headers, "Content-Type") && (has_body || request.method == "POST"))
        add_header(content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type);
    add_header("Expect:");  // no 100-continue round trip before large bodies
    set_option(h, CURLOPT_HTTPHEADER, header_list.get());

    HttpResponse response;
    response.origin = origin;
    set_option(h, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(h, CURLOPT_WRITEDATA, &response.body);
    set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(h, CURLOPT_HEADERDATA, &response.headers);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        const std::string host_port = parts->host + ":" +
                                      std::to_string(parts->port.value_or(parts->scheme == "https" ? 443 : 80));
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        // Bytes of the request that went out; any at all means the service may
        // have received it.
        long request_bytes = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
        const bool sent = request_bytes > 0;
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            throw HttpError(Kind::Timeout, origin + " timed out after " + seconds_text(request.timeout), sent);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            throw HttpError(Kind::CouldNotResolve,
                            origin + " failed: could not resolve host " + parts->host);
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED)
                throw HttpError(Kind::ConnectionRefused, origin + " failed: connection refused by " + host_port);
            throw HttpError(Kind::Transport, origin + " failed: could not connect to " + host_port);
        default:
            throw HttpError(Kind::Transport, origin + " failed: " + curl_easy_strerror(rc), sent);
        }
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace jestrel::net
