#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jestrel/core/errors.h"

// The one HTTP client of the program: blocking requests with a time limit each,
// made on whatever thread calls. Every outside service goes through it.
//
//     net::HttpResponse reply = net::http_client().send({
//         .method = "POST",
//         .url = net::service_url(net::Service::OpenAI, "/v1/chat/completions"),
//         .headers = {{"Authorization", "Bearer " + key}},
//         .json = body,
//         .timeout = std::chrono::seconds(45),
//     });
//     Json data = reply.json();
//
// Failures are HttpError kinds whose messages name the method, host and path only:
// never the query string, a header or a body, which may carry keys.
namespace jestrel {

using Json = nlohmann::ordered_json;

namespace net {

// Name/value pairs in the order they are sent (query parameters, headers, form fields).
using Fields = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a plain field, or a file when it has a
// file name. `data` holds the value or the file's bytes exactly.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::string content_type;  // for files; empty means application/octet-stream

    static MultipartPart field(std::string name, std::string value);
    static MultipartPart file(std::string name, std::string bytes, std::string filename,
                              std::string content_type = "application/octet-stream");
};

// At most one body kind may be set. Content-Type follows the body kind unless the
// caller sets that header: application/json for `json` (serialised as UTF-8 with
// members in insertion order), application/x-www-form-urlencoded for `form`,
// multipart/form-data with a generated boundary for `multipart` (the header cannot
// be overridden there), `raw_content_type` for `raw_body`.
//
// Query parameters and form fields are percent-encoded: every byte outside the
// RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~) becomes %XX, so a space is %20 and
// a plus sign %2B.
struct HttpRequest {
    std::string method = "GET";
    std::string url;  // may already hold a query string; `query` is appended to it
    Fields query;
    Fields headers;
    std::optional<Json> json;
    std::optional<Fields> form;
    std::vector<MultipartPart> multipart;
    std::optional<std::string> raw_body;
    std::string raw_content_type;
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    std::chrono::milliseconds timeout{30'000};  // whole exchange, connecting included
    bool raise_for_status = true;               // HttpStatusError for status >= 400
    bool follow_redirects = false;
    bool log_failures = true;  // a WARNING line per failure; off for probes that fail routinely
};

struct HttpResponse {
    long status = 0;
    std::string body;  // the bytes exactly as received
    Fields headers;    // the final response's headers, in arrival order
    std::string origin;  // "METHOD host[:port]/path" of the request, for messages

    // First header of that name (ASCII case-insensitive); empty when absent.
    std::string header(std::string_view name) const;
    // The body decoded as UTF-8, each undecodable sequence replaced by U+FFFD.
    std::string text() const;
    // text() parsed as JSON; HttpError kind BadResponse when it is not JSON.
    Json json() const;
};

class HttpError : public JestrelError {
public:
    enum class Kind {
        Timeout,            // the time limit passed, connecting or waiting for the reply
        ConnectionRefused,  // nothing listens on that port
        CouldNotResolve,    // the host name has no address
        Transport,          // any other network or TLS failure
        Status,             // an answer with status >= 400 (HttpStatusError)
        BadResponse,        // an answer that is not what was expected (e.g. not JSON)
        InvalidRequest,     // a request that cannot be sent (bad URL, unknown scheme)
    };
    HttpError(Kind kind, const std::string& message, bool request_sent = false)
        : JestrelError(message), kind_(kind), request_sent_(request_sent) {}
    Kind kind() const { return kind_; }
    // True when the failure came after the request had gone out: the service
    // may have acted on it without our hearing the answer.
    bool request_sent() const { return request_sent_; }

private:
    Kind kind_;
    bool request_sent_ = false;
};

// "POST api.openai.com/v1/chat/completions returned HTTP 503". The body stays out
// of the message (services echo keys back); read it from body().
class HttpStatusError : public HttpError {
public:
    explicit HttpStatusError(HttpResponse response);
    long status() const { return response_.status; }
    const std::string& body() const { return response_.body; }
    const HttpResponse& response() const { return response_; }

private:
    HttpResponse response_;
};

// The seam every user of HTTP holds, so tests can hand in a recording fake.
// `send` performs the request and then applies `raise_for_status` and logging;
// implementations only provide `perform`, which throws HttpError for transport
// failures and returns every answer, whatever its status.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    HttpResponse send(const HttpRequest& request);

protected:
    virtual HttpResponse perform(const HttpRequest& request) = 0;
};

// The libcurl transport: one easy handle per request, so any number of threads may
// send at once. Proxies come from the environment (never for loopback addresses),
// certificates from the system store; no retries. libcurl is opened on the first
// request; when it cannot be, every request fails with an HttpError (Transport)
// that names the library.
class CurlTransport final : public HttpTransport {
protected:
    HttpResponse perform(const HttpRequest& request) override;
};

// The process's transport, a CurlTransport.
HttpTransport& http_client();
std::shared_ptr<HttpTransport> shared_http_client();

// ---- Helpers shared with other modules ----

// A JSON answer quoted in a message: strings as they are, everything else as
// compact JSON (bytes that are not UTF-8 replaced).
std::string json_text(const Json& value);

// A number of seconds (expires_in and the like) as token answers send it: a
// number, now and then a numeric text; rounded; nullopt when absent, not a
// number or beyond any sensible span.
std::optional<long long> json_seconds(const Json& answer, const char* key);

// Percent-encodes every byte outside the RFC 3986 unreserved set.
std::string percent_encode(std::string_view bytes);
// "a=1&b=x%20y": the encoding used for query strings and form bodies.
std::string encode_fields(const Fields& fields);
// "a=1&b=x+y": as browsers write forms and query strings (blanks become "+",
// every other byte outside the unreserved set %XX).
std::string encode_form_fields(const Fields& fields);
// Undoes either encoding: "+" is a blank, %XX a byte; a broken escape stays as
// written, as browsers and servers leave it. The bytes are returned as they are.
std::string form_decode(std::string_view text);

// Decodes UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

struct UrlParts {
    std::string scheme;            // lower case
    std::string host;              // as written, IPv6 in brackets
    std::optional<int> port;       // only when the URL names one
    std::string path;              // "/" at least
};
// Parses an absolute http(s) URL; nullopt when it is not one. libcurl does the
// parsing, so this is HttpError (Transport) when libcurl cannot be loaded.
std::optional<UrlParts> parse_url(std::string_view url);

// "host[:port]/path" of a URL, without user name, password, query or fragment;
// what messages and log lines may show of an address. Never throws.
std::string safe_target(std::string_view url);

}  // namespace net
}  // namespace jestrel
