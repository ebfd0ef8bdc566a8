#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "jestrel/core/logging.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/service_urls.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::RecordedRequest;
using testing::Reply;

// ---- What goes on the wire ----

TEST(HttpClientTest, GetAppendsPercentEncodedQueryToAnExistingOne) {
    FakeService fake;
    fake.on("GET", "/search", [](const RecordedRequest&) {
        return Reply{200, "found", "text/plain", {{"X-Rate-Remaining", "42"}}};
    });
    const HttpResponse reply = http_client().send({
        .url = fake.url("/search?fixed=1"),
        .query = {{"q", "two words"}, {"u", "h\u00e9llo \u2603"}, {"amp", "a&b=c"}, {"plus", "1+1"}, {"t~", "-._~"}},
    });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "found");
    EXPECT_EQ(reply.header("x-rate-remaining"), "42");
    EXPECT_EQ(reply.origin, "GET 127.0.0.1:" + std::to_string(fake.port()) + "/search");

    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.query_string,
              "fixed=1&q=two%20words&u=h%C3%A9llo%20%E2%98%83&amp=a%26b%3Dc&plus=1%2B1&t~=-._~");
    EXPECT_EQ(sent.param("u"), "h\u00e9llo \u2603");
    EXPECT_EQ(sent.param("amp"), "a&b=c");
    EXPECT_TRUE(sent.body.empty());
    EXPECT_FALSE(sent.has_header("Content-Type"));
}

TEST(HttpClientTest, JsonBodyKeepsMemberOrderAndRawUtf8) {
    FakeService fake;
    fake.on("POST", "/v1/things", Reply::json({{"ok", true}}));
    Json body = Json::object();
    body["zeta"] = "last letter first";
    body["alpha"] = "na\u00efve \u2603 \U0001F600";
    body["stream"] = false;
    const HttpResponse reply = http_client().send({.method = "POST", .url = fake.url("/v1/things"), .json = body});
    EXPECT_EQ(reply.json()["ok"], true);

    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.body, "{\"zeta\":\"last letter first\",\"alpha\":\"na\u00efve \u2603 \U0001F600\",\"stream\":false}");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");

    // A caller's own Content-Type wins, and is not sent twice.
    fake.clear_requests();
    http_client().send({.method = "POST",
                        .url = fake.url("/v1/things"),
                        .headers = {{"content-type", "application/json; charset=utf-8"}},
                        .json = body});
    const RecordedRequest again = fake.only_request();
    EXPECT_EQ(again.headers.count("Content-Type"), 1u);
    EXPECT_EQ(again.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(HttpClientTest, FormBodyEncodesEveryReservedByte) {
    FakeService fake;
    fake.on("POST", "/oauth/token", Reply::json({{"access_token", "t"}}));
    http_client().send({.method = "POST",
                        .url = fake.url("/oauth/token"),
                        .form = Fields{{"grant_type", "authorization_code"},
                                       {"redirect_uri", "http://127.0.0.1:8723/callback"},
                                       {"note", "a b+c&d=\u00e9"}}});
    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body,
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8723%2Fcallback"
              "&note=a%20b%2Bc%26d%3D%C3%A9");
    EXPECT_EQ(sent.form_value("note"), "a b+c&d=\u00e9");
    EXPECT_EQ(sent.form_value("redirect_uri"), "http://127.0.0.1:8723/callback");
}

TEST(HttpClientTest, MultipartCarriesFieldsAndFileBytesExactly) {
    std::string bytes;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    bytes += "\r\n--boundary-lookalike\r\n\0tail";  // what a naive parser would trip on
    FakeService fake;
    fake.on("POST", "/1/upload", Reply::json({{"data", {{"url", "https://i.example/x.png"}}}}));
    http_client().send({.method = "POST",
                        .url = fake.url("/1/upload"),
                        .multipart = {MultipartPart::field("caption", "caf\u00e9 \u2603"),
                                      MultipartPart::file("image", bytes, "joke 1.png", "image/png"),
                                      MultipartPart::file("raw", "xyz", "blob.bin")}});
    const RecordedRequest sent = fake.only_request();
    EXPECT_TRUE(sent.header("Content-Type").starts_with("multipart/form-data; boundary="));
    ASSERT_NE(sent.part("image"), nullptr);
    EXPECT_EQ(sent.part("image")->content.size(), bytes.size());
    EXPECT_TRUE(sent.part("image")->content == bytes);
    EXPECT_EQ(sent.part("image")->filename, "joke 1.png");
    EXPECT_EQ(sent.part("image")->content_type, "image/png");
    ASSERT_NE(sent.part("raw"), nullptr);
    EXPECT_EQ(sent.part("raw")->content_type, "application/octet-stream");
    ASSERT_NE(sent.part("caption"), nullptr);
    EXPECT_EQ(sent.part("caption")->content, "caf\u00e9 \u2603");
    EXPECT_EQ(sent.part("caption")->filename, "");
}

TEST(HttpClientTest, CustomHeadersBasicAuthAndOtherMethods) {
    FakeService fake;
    fake.on("*", "/resource", Reply::json({{"ok", true}}));
    http_client().send({.method = "DELETE",
                        .url = fake.url("/resource"),
                        .headers = {{"X-Custom", "one two"}, {"Accept", "text/plain"}, {"User-Agent", "probe/1"}},
                        .basic_auth = std::pair<std::string, std::string>{"user", "p\u00e4ss:word"}});
    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.header("X-Custom"), "one two");
    EXPECT_EQ(sent.header("Accept"), "text/plain");
    EXPECT_EQ(sent.header("User-Agent"), "probe/1");
    EXPECT_EQ(sent.header("Authorization"), "Basic dXNlcjpww6Rzczp3b3Jk");  // user:päss:word
    EXPECT_FALSE(sent.has_header("Content-Type"));

    // A raw body goes as given, with the caller's type.
    fake.clear_requests();
    http_client().send({.method = "PUT", .url = fake.url("/resource"), .raw_body = std::string("a\0b", 3),
                        .raw_content_type = "application/octet-stream"});
    const RecordedRequest put = fake.only_request();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.body, std::string("a\0b", 3));
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
}

// ---- What comes back ----

TEST(HttpClientTest, ReplyBytesAreKeptAndTextReplacesWhatIsNotUtf8) {
    const std::string mp3("ID3\x04\x00\xff\xfb\x90\x00" "caf\xc3\xa9", 14);
    FakeService fake;
    fake.on("GET", "/audio", Reply::bytes(mp3, "audio/mpeg"));
    const HttpResponse reply = http_client().send({.url = fake.url("/audio")});
    EXPECT_EQ(reply.body, mp3);
    EXPECT_EQ(reply.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(reply.text(), std::string("ID3\x04\x00\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x00" "caf\xc3\xa9", 20));
}

TEST(HttpClientTest, Utf8DecodingReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ok \xE2\x98\x83", "ok \xE2\x98\x83"},
        {"\xF0\x9F\x98" "A", R + "A"},           // truncated 4-byte sequence: one replacement
        {"\xE2\x82", R},                          // truncated at the end
        {"a\x80" "b", "a" + R + "b"},             // stray continuation byte
        {"\xC0\xAF", R + R},                      // overlong lead bytes are never valid
        {"\xED\xA0\x80", R + R + R},              // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(decode_utf8_lossy(input), expected) << input;
}

TEST(HttpClientTest, ParseUrlAcceptsOnlyAddressesThatCanBeReached) {
    using namespace std::string_literals;
    const auto parts = parse_url("HTTPS://user:pw@Example.com:8443/a/b?q=1#f");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "Example.com");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(safe_target("HTTPS://user:pw@Example.com:8443/a/b?q=1#f"), "Example.com:8443/a/b");
    EXPECT_EQ(safe_target("http://[::1]"), "[::1]/");

    // A NUL byte used to cut the address short, so "host\0.other" was read as "host";
    // libcurl also takes port 0, where nothing can be reached.
    for (const std::string& bad : {"http://127.0.0.1\0.evil.test/"s, "https://x.test/a\0b"s, "http://[::1]:0/x"s,
                                  "ftp://x.test/"s, "x.test/path"s}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
        EXPECT_EQ(safe_target(bad), "(invalid address)") << bad;
    }
}

TEST(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
    FakeService fake;
    fake.on("GET", "/old", Reply{302, "", "text/plain", {{"Location", "/new"}}});
    fake.on("GET", "/new", Reply::text(200, "moved here"));
    const HttpResponse stay = http_client().send({.url = fake.url("/old")});
    EXPECT_EQ(stay.status, 302);
    EXPECT_EQ(stay.header("Location"), "/new");
    const HttpResponse follow = http_client().send({.url = fake.url("/old"), .follow_redirects = true});
    EXPECT_EQ(follow.status, 200);
    EXPECT_EQ(follow.body, "moved here");
    EXPECT_EQ(follow.header("Location"), "");  // headers of the final answer only
}

// ---- Failures ----

TEST(HttpClientTest, ErrorStatusRaisesWithStatusAndBodyUnlessTurnedOff) {
    FakeService fake;
    fake.on("POST", "/v1/chat/completions", Reply::json({{"error", {{"message", "overloaded"}}}}, 503));
    try {
        http_client().send({.method = "POST", .url = fake.url("/v1/chat/completions?debug=1"), .json = Json::object()});
        FAIL() << "no HttpStatusError";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Status);
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.body(), R"({"error":{"message":"overloaded"}})");
        EXPECT_EQ(std::string(e.what()),
                  "POST 127.0.0.1:" + std::to_string(fake.port()) + "/v1/chat/completions returned HTTP 503");
    }
    const HttpResponse reply = http_client().send(
        {.method = "POST", .url = fake.url("/v1/chat/completions"), .json = Json::object(), .raise_for_status = false});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.json()["error"]["message"], "overloaded");
}

HttpError::Kind kind_of(const std::function<void()>& call, std::string& message) {
    try {
        call();
    } catch (const HttpError& e) {
        message = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError";
    return HttpError::Kind::Transport;
}

TEST(HttpClientTest, TransportFailuresNameWhatHappenedAndWhere) {
    FakeService fake;
    fake.on("GET", "/slow", Reply::hang());
    fake.on("GET", "/not-json", Reply::text(200, "<html>oops</html>", "text/html"));
    const std::string host = "127.0.0.1:" + std::to_string(fake.port());
    const int closed = testing::closed_port();
    std::string message;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of([&] { http_client().send({.url = fake.url("/slow"), .timeout = 300ms}); }, message),
              HttpError::Kind::Timeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "time-out of 300 ms reported after " << elapsed.count() << " ms\n";
    EXPECT_EQ(message, "GET " + host + "/slow timed out after 0.3 s");
    EXPECT_EQ(fake.requests_to("GET", "/slow").size(), 1u);  // no retry

    EXPECT_EQ(kind_of([&] {
                  http_client().send({.method = "POST",
                                      .url = "http://127.0.0.1:" + std::to_string(closed) + "/api/generate",
                                      .json = Json::object()});
              }, message),
              HttpError::Kind::ConnectionRefused);
    EXPECT_EQ(message, "POST 127.0.0.1:" + std::to_string(closed) + "/api/generate failed: connection refused by 127.0.0.1:" +
                           std::to_string(closed));

    EXPECT_EQ(kind_of([&] { http_client().send({.url = fake.url("/not-json")}).json(); }, message),
              HttpError::Kind::BadResponse);
    EXPECT_EQ(message, "GET " + host + "/not-json answered with something that is not JSON");

    EXPECT_EQ(kind_of([&] { http_client().send({.url = "ftp://127.0.0.1/file"}); }, message),
              HttpError::Kind::InvalidRequest);
    EXPECT_EQ(kind_of([&] { http_client().send({.url = "no address at all"}); }, message),
              HttpError::Kind::InvalidRequest);
}

TEST(HttpClientTest, SecretsStayOutOfMessagesAndTheLog) {
    testing::TempDir dir;
    logging::configure_logging_to(dir.path() / "jestrel.log");
    FakeService fake;
    fake.on("POST", "/v1/echo", Reply::text(401, "Incorrect API key provided: SECRET-header-1"));
    fake.on("POST", "/v1/slow", Reply::hang());
    const auto request_to = [&](std::string url) {
        return HttpRequest{
            .method = "POST",
            .url = std::move(url),
            .query = {{"key", "SECRET-query-3"}, {"access_token", "SECRET-query-4"}},
            .headers = {{"Authorization", "Bearer SECRET-header-1"}, {"x-api-key", "SECRET-header-2"},
                        {"xi-api-key", "SECRET-header-5"}, {"x-goog-api-key", "SECRET-header-6"}},
            .form = Fields{{"client_secret", "SECRET-form-7"}, {"code", "SECRET-form-8"}},
            .basic_auth = std::pair<std::string, std::string>{"app", "SECRET-basic-9"},
            .timeout = 300ms,
        };
    };
    const std::string userinfo = "http://user:SECRET-url-10@127.0.0.1:" + std::to_string(fake.port());
    std::vector<std::string> messages;
    for (const std::string& url : {userinfo + "/v1/echo?token=SECRET-url-11", fake.url("/v1/slow"),
                                   testing::closed_url("/v1/refused")}) {
        try {
            http_client().send(request_to(url));
            ADD_FAILURE() << "no failure for " << url;
        } catch (const HttpError& e) {
            messages.push_back(e.what());
        }
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(fake.requests_to("POST", "/v1/echo").at(0).header("Authorization"), "Bearer SECRET-header-1");
    const std::string log = testing::read_text(dir.path() / "jestrel.log");
    EXPECT_NE(log.find("WARNING http request failed: POST"), std::string::npos) << log;
    for (const std::string& text : {messages[0], messages[1], messages[2], log}) {
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(text.find('?'), std::string::npos) << text;
    }
}

TEST(HttpClientTest, ManyThreadsMayShareTheClient) {
    FakeService fake;
    fake.on("GET", "/n", [](const RecordedRequest& r) { return Reply::text(200, r.param("i").value_or("?")); });
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 6; ++t)
        results.push_back(std::async(std::launch::async, [&, t] {
            bool all = true;
            for (int i = 0; i < 5; ++i) {
                const std::string id = std::to_string(t * 10 + i);
                all = all && http_client().send({.url = fake.url("/n"), .query = {{"i", id}}}).body == id;
            }
            return all;
        }));
    for (auto& r : results) EXPECT_TRUE(r.get());
    EXPECT_EQ(fake.request_count(), 30u);
}

// ---- The loopback stand-in itself ----

TEST(FakeServiceTest, LaterHandlersWinAndUnhandledRequestsAreRecorded) {
    FakeService fake;
    fake.on("GET", "/v1/models/.*", Reply::json({{"which", "pattern"}}));
    fake.on("GET", "/v1/models/special", Reply::json({{"which", "override"}}));
    EXPECT_EQ(http_client().send({.url = fake.url("/v1/models/special")}).json()["which"], "override");
    EXPECT_EQ(http_client().send({.url = fake.url("/v1/models/other")}).json()["which"], "pattern");
    const HttpResponse missing = http_client().send({.url = fake.url("/nowhere"), .raise_for_status = false});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "no fake handler for GET /nowhere");
    EXPECT_EQ(fake.request_count(), 3u);
    EXPECT_EQ(fake.last_request().path, "/nowhere");
}

// ---- Service addresses ----

TEST(ServiceUrlTest, DefaultsAreThePublishedHosts) {
    const std::vector<std::pair<Service, std::string>> expected = {
        {Service::OpenAI, "https://api.openai.com"},
        {Service::Anthropic, "https://api.anthropic.com"},
        {Service::Gemini, "https://generativelanguage.googleapis.com"},
        {Service::ElevenLabs, "https://api.elevenlabs.io"},
        {Service::ImgBB, "https://api.imgbb.com"},
        {Service::XApi, "https://api.x.com"},
        {Service::XWeb, "https://x.com"},
        {Service::Graph, "https://graph.facebook.com"},
        {Service::FacebookWeb, "https://www.facebook.com"},
        {Service::ThreadsGraph, "https://graph.threads.net"},
        {Service::ThreadsWeb, "https://threads.com"},
    };
    ASSERT_EQ(all_services().size(), expected.size());
    for (const auto& [service, url] : expected) {
        testing::ScopedEnv unset(std::string(service_info(service).env_var), nullptr);
        EXPECT_EQ(base_url(service), url);
    }
    EXPECT_EQ(service_info(Service::ThreadsGraph).env_var, "JESTREL_THREADS_GRAPH_BASE_URL");
}

TEST(ServiceUrlTest, EnvironmentOverridesAtCallTime) {
    {
        testing::ScopedEnv env("JESTREL_GRAPH_BASE_URL", "http://127.0.0.1:9999/graph/");
        EXPECT_EQ(service_url(Service::Graph, "/v25.0/me"), "http://127.0.0.1:9999/graph/v25.0/me");
    }
    EXPECT_EQ(service_url(Service::Graph, "/v25.0/me"), "https://graph.facebook.com/v25.0/me");
    testing::ScopedEnv blank("JESTREL_X_WEB_BASE_URL", "  ");
    EXPECT_EQ(service_url(Service::XWeb, "i/oauth2/authorize"), "https://x.com/i/oauth2/authorize");
}

TEST(ServiceUrlTest, JoinsBaseAndPathWithOneSlash) {
    struct Case {
        Service service;
        std::string base, path, expected;
    };
    const std::vector<Case> cases = {
        {Service::OpenAI, "https://api.openai.com", "/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
        {Service::OpenAI, "https://api.openai.com/", "/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
        {Service::OpenAI, "http://127.0.0.1:8080/v1", "/v1/chat/completions", "http://127.0.0.1:8080/v1/chat/completions"},
        {Service::OpenAI, "http://localhost:1234/v1/", "/v1/chat/completions", "http://localhost:1234/v1/chat/completions"},
        {Service::OpenAI, "http://gpu-box:8000/openai/v1", "v1/models", "http://gpu-box:8000/openai/v1/models"},
        {Service::OpenAI, "http://gpu-box:8000/api/v10", "/v1/models", "http://gpu-box:8000/api/v10/v1/models"},
        {Service::Anthropic, "http://127.0.0.1:5000/v1", "/v1/messages", "http://127.0.0.1:5000/v1/v1/messages"},
        {Service::Graph, "https://graph.facebook.com", "v25.0/me/accounts", "https://graph.facebook.com/v25.0/me/accounts"},
        {Service::ImgBB, "http://127.0.0.1:7/prefix//", "//1/upload", "http://127.0.0.1:7/prefix/1/upload"},
        {Service::XWeb, "https://x.com", "", "https://x.com"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(join_service_url(c.service, c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(ServiceUrlTest, ScopedServiceUrlPointsAServiceAtAFake) {
    FakeService fake;
    fake.on("POST", "/prefix/1/upload", Reply::json({{"success", true}}));
    testing::ScopedServiceUrl url(Service::ImgBB, fake, "/prefix");
    const HttpResponse reply =
        http_client().send({.method = "POST", .url = service_url(Service::ImgBB, "/1/upload"), .form = Fields{}});
    EXPECT_EQ(reply.json()["success"], true);
}

}  // namespace
}  // namespace jestrel::net
