#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/social/threads.h"
#include "jestrel/core/logging.h"
#include "jestrel/signin/account_status.h"
#include "jestrel/signin/oauth_flows.h"
#include "tests/fakes/fake_graph.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeThreads;
using testing::Reply;
using testing::ScopedServiceUrl;
using std::chrono::milliseconds;

class ThreadsTest : public testing::SocialTest {
protected:
    ThreadsTest() {
        fake.store_credentials(*secrets);
        threads.sleep = [this](milliseconds d) {
            pauses.push_back(d);
            requests_at_pause.push_back(fake.service().request_count());
        };
    }

    std::string user(const std::string& edge) const {
        return std::string("/v1.0/") + FakeThreads::USER_ID + (edge.empty() ? "" : "/" + edge);
    }

    FakeThreads fake;
    ThreadsConnector threads{settings, secrets};
    std::vector<milliseconds> pauses;
    std::vector<std::size_t> requests_at_pause;
};

TEST_F(ThreadsTest, PostsTheCaptionAsTextOnceThreadsHasProcessedIt) {
    fake.set_container_statuses({"IN_PROGRESS", "FINISHED"});
    // The image is ignored: not read, not sent, even when it does not exist.
    PostResult result = threads.post("A joke, 100% + more\n\n#tags", std::filesystem::path("/no/such/card.png"));

    ASSERT_TRUE(result.success) << result.describe();
    auto created = fake.requests_to("POST", user("threads"));
    auto published = fake.requests_to("POST", user("threads_publish"));
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(created[0].form_value("media_type"), "TEXT");
    EXPECT_EQ(created[0].form_value("text"), "A joke, 100% + more\n\n#tags");
    const std::string container = published[0].form_value("creation_id").value_or("");
    const auto reads = fake.requests_to("GET", "/v1.0/" + container);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].param("fields"), "status,error_message");
    EXPECT_THAT(pauses, ElementsAre(milliseconds(3000)));
    EXPECT_THAT(requests_at_pause, ElementsAre(2u));  // after the container and its first read
    EXPECT_THAT(*result.remote_id, ::testing::StartsWith("1803"));
    EXPECT_FALSE(result.permalink);
    EXPECT_EQ(result.describe(), "threads: posted");
    EXPECT_THAT(fake.problems(), IsEmpty());
}

// Threads refuses to publish a container it has not finished (the stand-in notes
// any such attempt), so a post that never finishes is never published.
TEST_F(ThreadsTest, UnfinishedContainersFailInThreadsOwnWordsAndAreNeverPublished) {
    struct Case {
        std::vector<std::string> statuses;
        std::string error;
    };
    const Case cases[] = {
        {{"IN_PROGRESS", "ERROR"}, "Threads could not process the post: FAILED_PROCESSING_TEXT"},
        {{"EXPIRED"}, "Threads let the post expire before it was published"},
        {{"IN_PROGRESS"},
         "Threads had not finished processing the post after 5 minutes (last status: IN_PROGRESS); nothing was "
         "published"},
    };
    for (const Case& c : cases) {
        fake.service().clear_requests();
        pauses.clear();
        fake.set_container_statuses(c.statuses);
        EXPECT_EQ(threads.post("joke").error, c.error);
        EXPECT_TRUE(fake.requests_to("POST", user("threads_publish")).empty()) << c.error;
    }
    EXPECT_EQ(pauses, SocialConnector::container_waits());  // the last case waited the whole five minutes
    EXPECT_THAT(fake.problems(), IsEmpty());
}

TEST_F(ThreadsTest, FailuresOfEitherStepEndThePost) {
    struct Case {
        const char* name;
        std::string edge;
        Reply reply;
        bool success;
        std::string text;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"container refused", "threads", FakeThreads::graph_error("Param text must be at most 500 characters long."),
         false, "Param text must be at most 500 characters long.", 1},
        {"container without id", "threads", Reply::json({{"status", "ok"}}), false,
         "Threads did not return a container id", 1},
        {"container not json", "threads", Reply::text(200, "<html/>", "text/html"), false, "not JSON", 1},
        {"container status only", "threads", Reply::text(502, "Bad Gateway"), false, "returned HTTP 502", 1},
        {"container rate limited", "threads", FakeThreads::rate_limited(17), false, "rate limited by Threads", 1},
        {"publish refused", "threads_publish", FakeThreads::graph_error("The media is not ready to be published."),
         false, "The media is not ready to be published.", 3},
        {"publish as text", "threads_publish", Reply::json("done"), false,
         "Threads answered with something other than a JSON object", 3},
        {"publish without id", "threads_publish", Reply::json(Json::object()), true, "", 3},
        {"publish numeric id", "threads_publish", Reply::json({{"id", 42}}), true, "42", 3},
    };
    for (const Case& c : cases) {
        FakeThreads fresh;  // a stand-in of its own, so no answer carries over
        fresh.service().on("POST", user(c.edge), c.reply);
        PostResult result = threads.post("joke");
        EXPECT_EQ(result.success, c.success) << c.name << ": " << result.describe();
        EXPECT_EQ(result.rate_limited, std::string(c.name) == "container rate limited") << c.name;
        if (c.success) {
            EXPECT_EQ(result.remote_id, c.text) << c.name;
        } else {
            EXPECT_THAT(result.error.value_or(""), HasSubstr(c.text)) << c.name;
        }
        EXPECT_EQ(fresh.service().request_count(), c.requests) << c.name;  // no publish after a failed container
    }
    EXPECT_THAT(pauses, IsEmpty());
}

// Threads counts an emoji as its UTF-8 bytes toward the 500 limit, so a joke of
// 493 characters can be too long for it.
TEST_F(ThreadsTest, LengthCountsEmojiAsTheirBytes) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"plain text", 10},
        {"caf\u00e9 \u65e5\u672c", 7},                                      // one per letter, whatever its script
        {"\U0001F602", 4},                                                 // face with tears of joy
        {"\U0001F44D\U0001F3FD", 8},                                       // thumbs up, medium skin tone
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 18},               // a joined family: all its code points
        {"\u2764\uFE0F", 6},                                               // red heart with its selector
        {"\U0001F1EB\U0001F1F7", 8},                                       // a flag
        {"#\uFE0F\u20E3 ok", 10},                                          // keycap, then " ok"
    };
    for (const auto& [text, length] : cases) {
        EXPECT_EQ(ThreadsConnector::threads_length(text), length) << text;
        EXPECT_EQ(FakeThreads::text_length(text), length) << text;  // the stand-in agrees
    }

    const std::string joke = std::string(490, 'a') + " \U0001F602\U0001F602";  // 493 code points, 499 for Threads
    EXPECT_TRUE(threads.post(joke).success);
    const std::string longer = joke + "\U0001F602";  // 494 code points, 503 for Threads
    EXPECT_EQ(threads.post(longer).error, "(#100) Param text must be at most 500 characters long.");
    EXPECT_THAT(fake.problems(), ElementsAre("text of 503 characters"));  // what the stand-in refuses

    set("enabled_platforms", Json::array({"threads"}));
    set("dry_run", false);
    SocialManager manager(settings, secrets);
    const SocialManager::FittedCaption fitted = manager.caption_for(manager.connector("threads"), longer);
    EXPECT_EQ(fitted.error, "the caption is 503 characters long as Threads counts them, and Threads allows 500");
    EXPECT_EQ(manager.caption_for(manager.connector("threads"), joke).text, joke);  // hashtags dropped to fit
}

TEST_F(ThreadsTest, SlowAnswersFailWithTheClientsMessage) {
    threads.timeout = milliseconds(200);
    fake.service().on("POST", user("threads"), Reply::hang());
    PostResult result = threads.post("joke");
    EXPECT_THAT(result.error.value_or(""), HasSubstr("timed out"));
    EXPECT_THAT(pauses, IsEmpty());
}

TEST_F(ThreadsTest, VerifyReadsTheUserName) {
    PostResult ok = threads.verify();
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.remote_id, FakeThreads::USERNAME);
    EXPECT_THAT(fake.problems(), IsEmpty());

    secrets->set("THREADS_ACCESS_TOKEN", "THQWold");
    EXPECT_EQ(threads.verify().error, "Invalid OAuth access token - Cannot parse access token");
    fake.service().on("GET", user(""), Reply::json({{"id", FakeThreads::USER_ID}}));
    PostResult nameless = threads.verify();
    EXPECT_TRUE(nameless.success);
    EXPECT_FALSE(nameless.remote_id);
}

}  // namespace
}  // namespace jestrel

namespace jestrel {
namespace {

// The token's end and age decide whether a post renews it first; the stand-in
// refuses what Threads refuses (an expired token, one younger than a day).
TEST_F(ThreadsTest, PostRenewsATokenNearItsEndOnceItIsADayOld) {
    constexpr double DAY = 86400;
    const double now = 1'800'000'000;
    struct Case {
        const char* name;
        double issued_ago;       // 0: age never recorded
        double ends_in;          // seconds after now; 0: no recorded end
        double service_ends_in;  // when the service holds the token expired
        bool asks;               // a renewal is sent
        bool renewed;
        std::string state;       // the Threads state line afterwards
    };
    const std::vector<Case> cases = {
        {"thirty days left", 30 * DAY, 30 * DAY, 30 * DAY, false, false, "Connected - token expires in 30 days"},
        {"six days left", 54 * DAY, 6 * DAY, 6 * DAY, true, true, "Connected - token expires in 60 days"},
        {"six days left, age unknown", 0, 6 * DAY, 6 * DAY, true, true, "Connected - token expires in 60 days"},
        {"near its end but hours old", 0.5 * DAY, 6 * DAY, 6 * DAY, false, false, "Connected - token expires in 6 days"},
        {"no recorded end", 90 * DAY, 0, 1e9, false, false, "Connected - token does not expire"},
        {"service says expired already", 54 * DAY, 6 * DAY, -DAY, true, false,
         "Connected - token expires in 6 days and could not be renewed (Error validating access token: Session has "
         "expired.) - reconnect before then"},
    };
    const std::filesystem::path log_file = home() / "jestrel.log";
    logging::configure_logging_to(log_file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeThreads service;
        service.store_credentials(*secrets);
        service.now = [now] { return now; };
        service.set_token_times(now - (c.issued_ago == 0 ? 54 * DAY : c.issued_ago), now + c.service_ends_in);
        TokenStore tokens(*secrets, "threads", [now] { return now; });
        tokens.clear();
        if (c.issued_ago != 0) secrets->set("THREADS_OAUTH_ISSUED_AT", std::to_string(now - c.issued_ago));
        secrets->set("THREADS_OAUTH_ACCESS_TOKEN", FakeThreads::TOKEN);
        secrets->set("THREADS_OAUTH_EXPIRES_AT", c.ends_in == 0 ? "0" : std::to_string(now + c.ends_in));

        ThreadsConnector connector{settings, secrets};
        connector.sleep = [](milliseconds) {};
        connector.now = [now] { return now; };
        const PostResult result = connector.post("A joke");
        EXPECT_TRUE(result.success) << result.describe();  // a failed renewal leaves a working token
        EXPECT_EQ(service.requests_to("GET", "/refresh_access_token").size(), c.asks ? 1u : 0u);
        EXPECT_THAT(service.problems(), IsEmpty());
        if (c.asks) {
            // Said in the log, without either token.
            const std::string log = testing::read_text(log_file);
            EXPECT_THAT(log, HasSubstr(c.renewed ? "INFO token renewed platform=threads (expires in 60 days)"
                                                 : "WARNING token renewal failed platform=threads: Error validating"));
            EXPECT_THAT(log, Not(HasSubstr(FakeThreads::TOKEN)));
            EXPECT_THAT(log, Not(HasSubstr(service.token())));
        }
        if (c.renewed) {
            EXPECT_NE(service.token(), FakeThreads::TOKEN);
            EXPECT_EQ(secrets->get("THREADS_ACCESS_TOKEN"), service.token());
            EXPECT_EQ(tokens.access_token(), service.token());
            EXPECT_EQ(service.requests_to("POST", user("threads"))[0].form_value("access_token"), service.token());
        }
        auto flow = build_flow("threads", settings, secrets);
        // The state line reads the real clock; a fixed one says the same days.
        const double offset = TokenStore::system_now() - now;
        for (const char* name : {"THREADS_OAUTH_EXPIRES_AT", "THREADS_OAUTH_ISSUED_AT"}) {
            const std::string value = secrets->get(name);
            if (!value.empty() && value != "0") secrets->set(name, std::to_string(std::stod(value) + offset + 60));
        }
        EXPECT_EQ(connection_state(*flow), c.state);
    }
    logging::reset_logging_for_testing();
}

}  // namespace
}  // namespace jestrel
