#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jestrel/net/service_urls.h"
#include "jestrel/social/x_client.h"
#include "tests/fakes/fake_x.h"
#include "tests/support/temp_home.h"

using namespace jestrel;
namespace jt = jestrel::testing;
using namespace jestrel::xapi;
using jestrel::testing::FakeX;
using jestrel::testing::Reply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// ---- Published vectors ----

// X's developer documentation, "Creating a signature": a status update with a
// query parameter and a form body.
TEST(OAuth1Signing, ReproducesXsCreatingASignatureExample) {
    const OAuth1Credentials credentials{"xvz1evFS4wEEPTGEFPHBog", "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                                        "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                                        "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
    const std::string url = "https://api.twitter.com/1.1/statuses/update.json?include_entities=true";
    const net::Fields form = {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"}};
    const OAuth1Signature s = sign_request("POST", url, form, credentials, "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg",
                                           "1318622958");

    EXPECT_EQ(s.base_string,
              "POST&https%3A%2F%2Fapi.twitter.com%2F1.1%2Fstatuses%2Fupdate.json&include_entities%3Dtrue%26"
              "oauth_consumer_key%3Dxvz1evFS4wEEPTGEFPHBog%26oauth_nonce%3DkYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg%26"
              "oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1318622958%26"
              "oauth_token%3D370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb%26oauth_version%3D1.0%26"
              "status%3DHello%2520Ladies%2520%252B%2520Gentlemen%252C%2520a%2520signed%2520OAuth%2520request%2521");
    EXPECT_EQ(s.signature, "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
    EXPECT_EQ(s.header,
              "OAuth oauth_consumer_key=\"xvz1evFS4wEEPTGEFPHBog\", "
              "oauth_nonce=\"kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg\", "
              "oauth_signature=\"hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D\", oauth_signature_method=\"HMAC-SHA1\", "
              "oauth_timestamp=\"1318622958\", "
              "oauth_token=\"370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb\", oauth_version=\"1.0\"");

    // The stand-in's own verifier must agree with the published value, or its
    // checks of the client would prove nothing.
    std::vector<std::pair<std::string, std::string>> params = {{"include_entities", "true"}, form[0]};
    for (const auto& [name, value] : s.oauth_params)
        if (name != "oauth_signature") params.emplace_back(name, value);
    EXPECT_EQ(jt::independent_oauth1_signature("POST", "https://api.twitter.com/1.1/statuses/update.json", params,
                                                    credentials.consumer_secret, credentials.token_secret),
              "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
}

// RFC 5849 section 1.2: the photo request signed with HMAC-SHA1 (no oauth_version).
TEST(OAuth1Signing, ReproducesRfc5849PhotoExample) {
    const OAuth1Credentials credentials{"dpf43f3p2l4k3l03", "kd94hf93k423kf44", "nnch734d00sl2jdk", "pfkkdhi9sl3r4s00"};
    const OAuth1Signature s = sign_request("GET", "http://photos.example.net/photos?file=vacation.jpg&size=original",
                                           {}, credentials, "chapoH", "137131202", /*include_version=*/false);
    EXPECT_EQ(s.base_string,
              "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26"
              "oauth_consumer_key%3Ddpf43f3p2l4k3l03%26oauth_nonce%3DchapoH%26oauth_signature_method%3DHMAC-SHA1%26"
              "oauth_timestamp%3D137131202%26oauth_token%3Dnnch734d00sl2jdk%26size%3Doriginal");
    EXPECT_EQ(s.signature, "MdpQcU8iPSUjWoN/UDMsK2sui9I=");
    EXPECT_THAT(s.header, HasSubstr("oauth_signature=\"MdpQcU8iPSUjWoN%2FUDMsK2sui9I%3D\""));
}

// RFC 5849 sections 3.4.1.1 and 3.4.1.3: repeated names, encoded names, empty
// values, "+" in a form body, and parameters from the query, the body and the
// header merged and sorted.
TEST(OAuth1Signing, ReproducesRfc5849BaseStringExample) {
    const std::string url = "http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b";
    net::Fields params = decode_form("c2&a3=2+q");
    const net::Fields oauth = {{"oauth_consumer_key", "9djdj82h48djs9d2"},
                               {"oauth_token", "kkk9d7dh3k39sjv7"},
                               {"oauth_signature_method", "HMAC-SHA1"},
                               {"oauth_timestamp", "137131201"},
                               {"oauth_nonce", "7d8f3e4a"}};
    params.insert(params.end(), oauth.begin(), oauth.end());

    net::Fields all = query_parameters(url);
    all.insert(all.end(), params.begin(), params.end());
    EXPECT_EQ(normalize_parameters(all),
              "a2=r%20b&a3=2%20q&a3=a&b5=%3D%253D&c%40=&c2=&oauth_consumer_key=9djdj82h48djs9d2&"
              "oauth_nonce=7d8f3e4a&oauth_signature_method=HMAC-SHA1&oauth_timestamp=137131201&"
              "oauth_token=kkk9d7dh3k39sjv7");
    EXPECT_EQ(signature_base_string("post", url, params),
              "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%253D%25253D%26"
              "c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26"
              "oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkk9d7dh3k39sjv7");
}

TEST(OAuth1Signing, BaseStringUriAndPercentEncoding) {
    // RFC 5849 section 3.4.1.2, plus the cases around it.
    const std::vector<std::pair<std::string, std::string>> uris = {
        {"http://EXAMPLE.COM:80/r%20v/X?id=123", "http://example.com/r%20v/X"},
        {"https://www.example.net:8080/?q=1", "https://www.example.net:8080/"},
        {"HTTPS://Api.X.com:443", "https://api.x.com/"},
        {"http://127.0.0.1:8723/prefix/2/tweets#frag", "http://127.0.0.1:8723/prefix/2/tweets"},
        {"http://user:pw@[::1]:9000/a", "http://[::1]:9000/a"},
    };
    for (const auto& [in, out] : uris) EXPECT_EQ(base_string_uri(in), out) << in;
    EXPECT_THROW(base_string_uri("ftp://example.com/"), std::invalid_argument);
    EXPECT_THROW(base_string_uri("example.com/path"), std::invalid_argument);
    // The port is signed as a number: a default one written with a leading zero is
    // still left out, and one that is not a port at all cannot be signed.
    EXPECT_EQ(base_string_uri("https://api.x.com:0443/2/tweets"), "https://api.x.com/2/tweets");
    EXPECT_EQ(base_string_uri("http://h.test:/p"), "http://h.test/p");
    for (const char* bad : {"https://api.x.com:443x/", "https://api.x.com:99999/", "http://h.test:0/",
                            "http://h.test:+80/", "http://h.test:8O/"})
        EXPECT_THROW(base_string_uri(bad), std::invalid_argument) << bad;

    // X's "Percent encoding parameters" examples, and bytes beyond ASCII.
    const std::vector<std::pair<std::string, std::string>> encodings = {
        {"Ladies + Gentlemen", "Ladies%20%2B%20Gentlemen"},
        {"An encoded string!", "An%20encoded%20string%21"},
        {"Dogs, Cats & Mice", "Dogs%2C%20Cats%20%26%20Mice"},
        {"\xE2\x98\x83", "%E2%98%83"},
        {"-._~azAZ09", "-._~azAZ09"},
    };
    for (const auto& [in, out] : encodings) EXPECT_EQ(oauth_encode(in), out) << in;
}

TEST(OAuth1Signing, NoncesAreFreshLettersAndDigits) {
    const std::string a = make_nonce();
    const std::string b = make_nonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
}

// ---- The client against the stand-in ----

class XClientTest : public jt::TempHomeTest {
protected:
    XApiClient client() const {
        return XApiClient({x.keys.consumer_key, x.keys.consumer_secret, x.keys.token, x.keys.token_secret});
    }
    std::filesystem::path image(const std::string& name = "card one.png") const {
        const auto path = home() / name;
        jt::write_text(path, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
        return path;
    }
    FakeX x;
};

TEST_F(XClientTest, UploadsPostsAndReadsTheAccountWithSignaturesXAccepts) {
    EXPECT_EQ(client().upload_media(image()), "720000000000000002");
    const Json post = client().create_post("Hello Ladies + Gentlemen, a signed OAuth request! \xE2\x98\x83",
                                           std::vector<std::string>{"720000000000000002"});
    EXPECT_EQ(post["id"], "1800000000000000001");
    EXPECT_EQ(client().get_me()["username"], "jestrel_ai");
    EXPECT_THAT(x.problems(), IsEmpty());

    // The picture goes to the v2 upload, signed without its multipart body; the
    // retired v1.1 host is never asked.
    EXPECT_THAT(x.server().requests_to("POST", "/1.1/media/upload.json"), IsEmpty());
    const auto upload = x.server().requests_to("POST", "/2/media/upload").at(0);
    EXPECT_THAT(upload.header("Authorization"), ::testing::StartsWith("OAuth "));
    ASSERT_NE(upload.part("media_category"), nullptr);
    EXPECT_EQ(upload.part("media_category")->content, "tweet_image");
    ASSERT_NE(upload.part("media"), nullptr);
    EXPECT_EQ(upload.part("media")->filename, "card one.png");
    EXPECT_EQ(upload.part("media")->content_type, "image/png");
    EXPECT_EQ(upload.part("media")->content.size(), 14u);

    const Json body = x.server().requests_to("POST", "/2/tweets").at(0).json();
    EXPECT_EQ(body, Json::parse(R"({"text":"Hello Ladies + Gentlemen, a signed OAuth request! \u2603",
                                    "media":{"media_ids":["720000000000000002"]}})"));
    EXPECT_FALSE(client().create_post("no media", std::nullopt).is_null());
    EXPECT_FALSE(x.server().last_request().json().contains("media"));
}

TEST_F(XClientTest, SignsQueryAndFormParametersAndABaseWithAPathPrefix) {
    jt::ScopedServiceUrl prefixed(net::Service::XApi, x.server(), "/proxy");
    x.server().on("*", "/proxy/.*", [&](const jt::RecordedRequest& r) {
        const std::string problem = x.oauth1_problem(r);
        return problem.empty() ? Reply::json({{"ok", true}}) : Reply::json({{"problem", problem}}, 401);
    });
    const XApiClient c = client();
    const net::HttpResponse get = c.send_signed({.method = "GET",
                                                 .url = net::service_url(net::Service::XApi, "/2/x?a=1&b=x%20y"),
                                                 .query = {{"c", "Dogs, Cats & Mice"}, {"a", "0"}}});
    EXPECT_EQ(get.status, 200) << get.body;
    const net::HttpResponse post = c.send_signed({.method = "POST",
                                                  .url = net::service_url(net::Service::XApi, "/1.1/statuses/update.json"),
                                                  .headers = {{"Authorization", "Bearer stale"}},
                                                  .form = net::Fields{{"status", "a+b=c & d!"}}});
    EXPECT_EQ(post.status, 200) << post.body;
}

struct RefusalCase {
    const char* name;
    Reply reply;
    std::string expected;  // the whole message, or a part of it for non-JSON answers
};

TEST_F(XClientTest, RefusalsAndOddAnswersBecomeReadableErrors) {
    const std::string huge(100'000, 'z');
    const std::vector<RefusalCase> cases = {
        {"v2 problem", Reply::json({{"title", "Forbidden"}, {"detail", "You are not allowed to create a Tweet with "
                                                                        "duplicate content."}, {"status", 403}}, 403),
         "X refused the post (HTTP 403): You are not allowed to create a Tweet with duplicate content."},
        {"v1.1 errors", Reply::json({{"errors", Json::array({{{"code", 32}, {"message", "Could not authenticate you."}},
                                                             {{"code", 89}, {"message", "Invalid or expired token."}}})}},
                                    401),
         "X refused the post (HTTP 401): Could not authenticate you.; Invalid or expired token."},
        {"title only", Reply::json({{"title", "Forbidden"}}, 403), "X refused the post (HTTP 403): Forbidden"},
        {"html page", Reply::text(503, "<html><body>Over capacity</body></html>", "text/html"),
         "X refused the post (HTTP 503)"},
        {"huge detail", Reply::json({{"detail", huge}}, 400),
         "X refused the post (HTTP 400): " + std::string(X_ERROR_DETAIL_LENGTH, 'z') + "..."},
    };
    for (const RefusalCase& c : cases) {
        x.server().on("POST", "/2/tweets", c.reply);
        try {
            client().create_post("hi", std::nullopt);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const XApiError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
            EXPECT_EQ(e.status(), c.reply.status) << c.name;
        }
    }

    // Success statuses with unusable bodies.
    x.server().on("POST", "/2/tweets", Reply::text(200, "<html>ok</html>", "text/html"));
    EXPECT_THROW(client().create_post("hi", std::nullopt), net::HttpError);
    for (const char* body : {R"({"errors":[{"message":"partial"}]})", "[1,2]", R"({"data":null})", "\"text\""}) {
        x.server().on("POST", "/2/tweets", Reply::text(201, body, "application/json"));
        EXPECT_TRUE(client().create_post("hi", std::nullopt).is_null()) << body;
    }
    for (const char* body : {"{}", R"({"data":{}})", R"({"data":{"id":""},"media_id_string":""})",
                             R"({"media_id_string":null,"media_id":5})", "[]"}) {
        x.server().on("POST", "/2/media/upload", Reply::text(200, body, "application/json"));
        try {
            client().upload_media(image());
            ADD_FAILURE() << body;
        } catch (const XApiError& e) {
            EXPECT_EQ(std::string(e.what()), "X answered the media upload without a media id") << body;
        }
    }
}

TEST_F(XClientTest, AMissingImageFailsBeforeAnythingIsSent) {
    try {
        client().upload_media(home() / "gone.png");
        ADD_FAILURE() << "no error";
    } catch (const JestrelError& e) {
        EXPECT_THAT(e.what(), HasSubstr("image file not found"));
        EXPECT_THAT(e.what(), HasSubstr("gone.png"));
    }
    EXPECT_THROW(client().upload_media(home()), JestrelError);  // a folder is no image either
    EXPECT_EQ(x.server().request_count(), 0u);
}

TEST_F(XClientTest, EchoedKeysTokensAndSignaturesAreBlankedOut) {
    // A refusal that quotes everything it was sent.
    x.server().on("*", ".*", [](const jt::RecordedRequest& r) {
        return Reply::json({{"detail", "rejected " + r.header("Authorization") + " " + r.body}}, 401);
    });
    std::vector<std::string> messages;
    const auto collect = [&](auto call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const XApiError& e) {
            messages.push_back(e.what());
        }
    };
    collect([&] { client().create_post("hi", std::nullopt); });
    collect([&] { client().get_me(); });
    collect([&] { client().upload_media(image()); });
    ASSERT_EQ(messages.size(), 3u);

    std::vector<std::string> signatures;
    for (const auto& r : x.server().requests())
        signatures.push_back(jt::parse_oauth_header(r.header("Authorization")).value().at("oauth_signature"));
    for (const std::string& message : messages) {
        EXPECT_THAT(message, HasSubstr("[redacted]"));
        for (const std::string& secret : {x.keys.consumer_key, x.keys.consumer_secret, x.keys.token,
                                          x.keys.token_secret})
            EXPECT_THAT(message, Not(HasSubstr(secret)));
        for (const std::string& signature : signatures) {
            EXPECT_THAT(message, Not(HasSubstr(signature)));
            EXPECT_THAT(message, Not(HasSubstr(oauth_encode(signature))));
        }
    }
}

TEST_F(XClientTest, TransportFailuresAndTimeLimits) {
    jt::ScopedServiceUrl closed(net::Service::XApi, jt::closed_url());
    EXPECT_THROW(client().get_me(), net::HttpError);

    jt::ScopedServiceUrl slow(net::Service::XApi, x.server());
    x.server().on("GET", "/2/users/me", Reply::hang());
    XApiClient c = client();
    EXPECT_EQ(c.timeout, std::chrono::seconds(60));
    c.timeout = std::chrono::milliseconds(200);
    try {
        c.get_me();
        ADD_FAILURE() << "no time-out";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Timeout);
    }
}

}  // namespace
