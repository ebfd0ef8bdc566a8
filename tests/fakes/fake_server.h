#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <httplib.h>

#include "jestrel/core/config.h"
#include "jestrel/core/secrets.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/service_urls.h"
#include "tests/support/temp_home.h"

// Loopback stand-ins for outside services. A FakeService is a real HTTP server on
// 127.0.0.1 with a free port, serving on its own thread for the life of the object.
// It records every request and answers each one with the first handler whose
// method and path match; requests nobody handles get 404 and are recorded too.
//
//     FakeService fake;
//     fake.on("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
//         return Reply::json({{"choices", Json::array()}});
//     });
//     ScopedServiceUrl url(net::Service::OpenAI, fake);   // the program now talks to the fake
//     ... run the code under test ...
//     RecordedRequest sent = fake.only_request();
//     EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test");
//     EXPECT_EQ(sent.json()["model"], "gpt-6-luna");
namespace jestrel::testing {

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string path;          // percent-decoded, without the query string
    std::string target;        // the request target exactly as sent: raw path and query
    std::string query_string;  // raw, after "?"; empty when none
    net::Fields query;         // decoded query parameters, in order
    httplib::Headers headers;  // names are case-insensitive
    std::string body;          // bytes as received
    // The parts of a multipart/form-data body (fields and files alike), ordered by
    // name, then arrival.
    std::vector<httplib::MultipartFormData> parts;

    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;  // empty when absent
    // The first query parameter of that name; nullopt when absent.
    std::optional<std::string> param(std::string_view name) const;
    // The body parsed as JSON; a test failure (and null) when it is not JSON.
    Json json() const;
    // The body as application/x-www-form-urlencoded fields, in order. Fails the test
    // when the body holds a byte our client would have percent-encoded (a raw space,
    // "+", or anything outside A-Z a-z 0-9 - . _ ~ % = &) or a broken %XX escape.
    net::Fields form() const;
    // The value of the first form field of that name; nullopt when absent.
    std::optional<std::string> form_value(std::string_view name) const;
    // The first multipart part of that name; nullptr when absent.
    const httplib::MultipartFormData* part(std::string_view name) const;
};

// What a handler answers.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    net::Fields headers;
    // Wait this long before answering. The wait ends early when the fake stops, so a
    // test never waits on a handler that is past its client's time limit.
    std::chrono::milliseconds delay{0};

    static Reply json(const Json& value, int status = 200);
    static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Reply bytes(std::string body, std::string content_type);
    // Answers `reply` after `delay`.
    static Reply delayed(std::chrono::milliseconds delay, Reply reply);
    // Never answers (until the fake stops): for time-out tests.
    static Reply hang();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeService {
public:
    // Binds `host` (127.0.0.1 unless a test needs another loopback address) on a
    // free port and starts serving.
    explicit FakeService(std::string host = "127.0.0.1");
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // base_url() + path
    std::string url(std::string_view path) const;

    // Installs a handler for `method` ("*" for any) and a path that matches
    // `path_pattern` as a whole (ECMAScript regex, so "/v1/models/.*" works and a
    // plain path matches itself). Later handlers win over earlier ones, so a test can
    // override a default installed by a service-specific fake.
    FakeService& on(std::string method, std::string path_pattern, Handler handler);
    FakeService& on(std::string method, std::string path_pattern, Reply reply);
    // Drops every handler.
    void clear_handlers();

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The requests whose method and path are exactly these.
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    // The single request received; a test failure when there were none or several.
    RecordedRequest only_request() const;
    RecordedRequest last_request() const;  // a test failure when there were none
    void clear_requests();

private:
    struct Route {
        std::string method;
        std::regex path;
        Handler handler;
    };
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void wait_for(std::chrono::milliseconds delay);

    std::string host_;
    int port_ = 0;
    httplib::Server server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> requests_;
};

// A loopback port that was bound and released again, so connecting to it is
// refused (nothing else on this machine picks ports from that range on its own).
int closed_port();
// "http://127.0.0.1:<closed port>" + path
std::string closed_url(std::string_view path = "");

// Points one service's base address at a fake (or any URL) for one scope.
class ScopedServiceUrl {
public:
    ScopedServiceUrl(net::Service service, const FakeService& fake, std::string_view path_prefix = "");
    ScopedServiceUrl(net::Service service, const std::string& url);

private:
    ScopedEnv env_;
};

// An HttpTransport for unit tests that need no server: records each request and
// answers from a queue (a response, or a transport error to throw; push a response
// with status >= 400 for a status error, as `send` raises it). An empty queue
// answers 200 with an empty JSON object. Thread-safe.
class ScriptedTransport : public net::HttpTransport {
public:
    void push(net::HttpResponse response);
    void push_json(const Json& value, long status = 200);
    void push_error(net::HttpError error);

    std::vector<net::HttpRequest> requests() const;
    std::size_t request_count() const;

protected:
    net::HttpResponse perform(const net::HttpRequest& request) override;

private:
    mutable std::mutex mutex_;
    std::vector<net::HttpRequest> requests_;
    std::vector<std::variant<net::HttpResponse, net::HttpError>> queue_;
};

// A test of a client of one outside service: a home of its own with the log in
// its test.log, the service's address pointing at the stand-in `fake`, the
// service's key in the environment (none when `key` is nullptr), and the
// settings and secret store a client is built with.
class ServiceClientTest : public TempHomeTest {
protected:
    ServiceClientTest(net::Service service, const char* key_variable, const char* key);

    std::string log() const { return read_text(home() / "test.log"); }

    ScopedTestLog test_log_{home() / "test.log"};
    FakeService fake;
    ScopedServiceUrl url;
    std::optional<ScopedEnv> key_env;
    std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(nullptr);
};

}  // namespace jestrel::testing
