#include <filesystem>
#include <optional>
#include <string>

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/media/hosting.h"
#include "jestrel/core/secrets.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedServiceUrl;

constexpr const char* KEY = "imgbb-KEY-77c0d2";

std::string base64_decode(const std::string& text) {
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(text));
    return bytes.toStdString();
}

class HostingTest : public testing::ServiceClientTest {
protected:
    HostingTest() : ServiceClientTest(net::Service::ImgBB, "IMGBB_API_KEY", KEY) {
        // Bytes whose base64 holds "+" and "/", which the form encoding must escape.
        card = home() / "jestrel-7-hello.png";
        testing::write_text(card, std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\xfb\xff\xbf\x00\x3e", 5));
    }

    std::unique_ptr<ImageHost> host_for(std::optional<std::string> key) {
        auto record = std::make_shared<Settings>();
        if (key) record->set("image_host", *key);
        else record->remove("image_host");
        settings->replace(record);
        return build_host(settings, secrets);
    }

    std::string upload_error(const fs::path& path) {
        try {
            ImgbbHost(settings, secrets).upload(path);
        } catch (const ImageHostError& e) {
            return e.what();
        }
        ADD_FAILURE() << "upload of " << path << " did not fail";
        return "";
    }

    fs::path card;
};

TEST_F(HostingTest, TheSettingPicksTheHostFromTheTable) {
    ASSERT_EQ(HOSTS.size(), 2u);
    EXPECT_EQ(HOSTS[0].key, "imgbb");
    EXPECT_EQ(HOSTS[1].key, "none");
    struct Case {
        std::optional<std::string> setting;
        std::string name;
    };
    for (const Case& c : {Case{std::nullopt, "imgbb"}, Case{"", "imgbb"}, Case{"imgbb", "imgbb"},
                          Case{"none", "none"}, Case{"flickr", "none"}, Case{"IMGBB", "none"}})
        EXPECT_EQ(host_for(c.setting)->name(), c.name) << c.setting.value_or("(absent)");

    EXPECT_TRUE(host_for("imgbb")->is_configured());
    EXPECT_FALSE(host_for("none")->is_configured());
    key_env.emplace("IMGBB_API_KEY", "");
    EXPECT_FALSE(host_for("imgbb")->is_configured());

    try {
        host_for("none")->upload(card);
        ADD_FAILURE();
    } catch (const ImageHostError& e) {
        EXPECT_STREQ(e.what(),
                     "Instagram can only post an image it can download over the public internet, and Jestrel AI has "
                     "nowhere to put it yet. Open the Connectors tab and add a free imgbb API key (Image host), or set "
                     "INSTAGRAM_IMAGE_BASE_URL if you already host your cards somewhere.");
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HostingTest, UploadSendsTheFileUnchangedAsBase64AndReturnsTheAddress) {
    fake.on("POST", "/1/upload",
            Reply::json({{"data", {{"id", "2ndCYJK"}, {"url", "https://i.ibb.co/w04Prt6/jestrel-7-hello.png"}}},
                         {"success", true},
                         {"status", 200}}));

    EXPECT_EQ(build_host(settings, secrets)->upload(card), "https://i.ibb.co/w04Prt6/jestrel-7-hello.png");

    const RecordedRequest sent = fake.only_request();
    EXPECT_THAT(sent.header("Content-Type"), HasSubstr("application/x-www-form-urlencoded"));
    const net::Fields form = sent.form();  // also checks the escaping
    ASSERT_EQ(form.size(), 3u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"key", KEY}));
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"name", "jestrel-7-hello"}));
    EXPECT_EQ(form[2].first, "image");
    EXPECT_EQ(base64_decode(form[2].second), testing::read_text(card));
    EXPECT_THAT(testing::read_text(home() / "test.log"),
                HasSubstr("INFO hosted jestrel-7-hello.png at https://i.ibb.co/w04Prt6/jestrel-7-hello.png"));
}

TEST_F(HostingTest, AnUploadMayTakeAMinute) {
    auto transport = std::make_shared<testing::ScriptedTransport>();
    transport->push_json({{"success", true}, {"data", {{"url", "https://i.ibb.co/a/b.png"}}}});
    EXPECT_EQ(build_host(settings, secrets, transport)->upload(card), "https://i.ibb.co/a/b.png");
    ASSERT_EQ(transport->request_count(), 1u);
    EXPECT_EQ(transport->requests()[0].timeout, std::chrono::seconds(60));
}

TEST_F(HostingTest, EveryFailureHasItsOwnSentence) {
    struct Case {
        const char* what;
        Reply reply;
        std::string message;
    };
    const Case cases[] = {
        {"refused with a message",
         Reply::json({{"status_code", 400}, {"error", {{"message", "Invalid API v1 key."}, {"code", 100}}},
                      {"status_txt", "Bad Request"}},
                     400),
         "imgbb rejected the upload: Invalid API v1 key."},
        {"refused without a message", Reply::json({{"status_code", 400}, {"error", {{"code", 310}}}}, 400),
         "imgbb rejected the upload: HTTP 400"},
        {"success false at 200", Reply::json({{"success", false}}), "imgbb rejected the upload: HTTP 200"},
        {"JSON that is not an object", Reply::json(Json::array({1, 2})), "imgbb rejected the upload: HTTP 200"},
        {"an HTML error page", Reply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"),
         "imgbb returned HTTP 502 (not JSON)"},
        {"success without data", Reply::json({{"success", true}}), "imgbb returned no URL"},
        {"an empty address", Reply::json({{"success", true}, {"data", {{"url", ""}}}}), "imgbb returned no URL"},
    };
    for (const Case& c : cases) {
        fake.on("POST", "/1/upload", c.reply);
        EXPECT_EQ(upload_error(card), c.message) << c.what;
    }
    EXPECT_EQ(fake.request_count(), std::size(cases));

    EXPECT_EQ(upload_error(home() / "gone.png"), "no such image: " + (home() / "gone.png").string());
    EXPECT_EQ(upload_error(home()), "no such image: " + home().string());
    key_env.emplace("IMGBB_API_KEY", nullptr);
    EXPECT_EQ(upload_error(card), "no imgbb API key - add one in the Connectors tab");
    EXPECT_EQ(fake.request_count(), std::size(cases));
}

TEST_F(HostingTest, TransportFailuresAreWrappedAndTheKeyStaysOutOfEveryMessage) {
    std::vector<std::string> messages;
    {
        ScopedServiceUrl gone(net::Service::ImgBB, testing::closed_url());
        messages.push_back(upload_error(card));
        EXPECT_THAT(messages.back(), ::testing::StartsWith("imgbb upload failed: POST 127.0.0.1:"));
    }
    // A service that echoes the request back in its refusal.
    fake.on("POST", "/1/upload", [](const RecordedRequest& r) {
        return Reply::json({{"error", {{"message", "bad key " + r.form_value("key").value_or("")}}}}, 400);
    });
    messages.push_back(upload_error(card));
    EXPECT_EQ(messages.back(), "imgbb rejected the upload: bad key ***");
    messages.push_back(testing::read_text(home() / "test.log"));
    for (const std::string& text : messages) EXPECT_THAT(text, Not(HasSubstr(KEY))) << text;
}

}  // namespace
}  // namespace jestrel
