#include <atomic>
#include <thread>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/logging.h"
#include "jestrel/pipeline/pipeline.h"
#include "tests/fakes/fake_graph.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::HasSubstr;
using testing::FakeOllama;

class PipelineTest : public testing::TempHomeTest {
protected:
    PipelineTest() {
        save({{"ai_provider", "offline"}, {"local_ai_url", testing::closed_url("/api/generate")}});
        logging::configure_logging_to(home() / "test.log");
    }
    ~PipelineTest() override { logging::reset_logging_for_testing(); }

    void save(const Json& changes) { testing::save_settings(changes); }

    JestrelPipeline& pipeline() {
        if (!pipeline_) pipeline_ = std::make_unique<JestrelPipeline>(JestrelPipeline::Parts{
                            nullptr, std::make_shared<SecretStore>(nullptr), nullptr, nullptr});
        pipeline_->reload_settings();
        return *pipeline_;
    }

    std::string log() const { return testing::read_text(home() / "test.log"); }

    testing::ScopedEnv no_openai{"OPENAI_API_KEY", nullptr};
    testing::ScopedEnv no_anthropic{"ANTHROPIC_API_KEY", nullptr};
    testing::ScopedEnv no_gemini{"GEMINI_API_KEY", nullptr};
    std::unique_ptr<JestrelPipeline> pipeline_;
};

TEST_F(PipelineTest, OfflineBatchesAreScoredStoredAndGivenTheirStatusByApprovalMode) {
    EXPECT_EQ(pipeline().enabled_summary(), "DRY RUN | platforms: none | brain: offline");
    const auto manual = pipeline().generate_batch("tech", 3);
    ASSERT_EQ(manual.size(), 3u);
    for (const GeneratedJoke& entry : manual) {
        ASSERT_TRUE(entry.stored());
        EXPECT_EQ(entry.joke.source, "offline");
        EXPECT_EQ(pipeline().db().get_joke(*entry.joke_id)->status, entry.score.approved() ? "pending" : "rejected");
    }
    save({{"approval_mode", "auto"}});
    for (const GeneratedJoke& entry : pipeline().generate_batch("food", 2))
        EXPECT_EQ(pipeline().db().get_joke(*entry.joke_id)->status, entry.score.approved() ? "approved" : "rejected");
    EXPECT_EQ(pipeline().history().size(), 5u);
    const std::string lines = log();
    std::size_t generated = 0;
    for (std::size_t at = lines.find(" INFO generated style="); at != std::string::npos;
         at = lines.find(" INFO generated style=", at + 1))
        ++generated;
    EXPECT_EQ(generated, 5u);
}

TEST_F(PipelineTest, DraftPoolAndPunchUpWithALocalWriter) {
    FakeOllama ollama;
    save({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}});
    EXPECT_EQ(pipeline()._draft_pool(1), 3);
    EXPECT_EQ(pipeline()._draft_pool(3), 9);
    EXPECT_EQ(pipeline()._draft_pool(5), 10);
    EXPECT_EQ(pipeline()._draft_pool(12), 12);
    for (const auto& [pool, drafts] : std::vector<std::pair<Json, int>>{{0, 3}, {"", 3}, {1000000000, 10}}) {
        save({{"punch_up_pool", pool}});
        EXPECT_EQ(pipeline()._draft_pool(3), drafts) << pool.dump();
    }
    save({{"punch_up_pool", 3}});

    int call = 0;
    ollama.service().on("POST", "/api/generate", [&](const testing::RecordedRequest& request) {
        const std::string prompt = request.json()["prompt"];
        ++call;
        if (prompt.starts_with("You are the punch-up writer"))
            return testing::Reply::json({{"response", R"(["Sharper one lands here.", "Sharper one lands here."])"}});
        EXPECT_THAT(prompt, HasSubstr("Return ONLY a JSON array of 9 strings"));
        return testing::Reply::json({{"response", R"(["draft one is here", "draft two is here"])"}});
    });
    const auto batch = pipeline().generate_batch("pets", 3);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].joke.source, "ollama+punchup");
    EXPECT_TRUE(batch[0].stored());
    EXPECT_TRUE(batch[1].duplicate);  // the same rewrite twice is stored once
    EXPECT_THAT(log(), HasSubstr("punched up style=pets 2 drafts -> 2"));

    ollama.service().on("POST", "/api/generate", [&](const testing::RecordedRequest& request) {
        const std::string prompt = request.json()["prompt"];
        if (prompt.starts_with("You are the punch-up writer")) return testing::Reply::text(500, "model crashed");
        return testing::Reply::json({{"response", R"(["plain draft number one", "plain draft number two"])"}});
    });
    const auto fallback = pipeline().generate_batch("pets", 1);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].joke.source, "ollama");
    EXPECT_THAT(log(), HasSubstr("WARNING punch-up failed for style=pets: AI engine is offline. Please start Ollama. (500"));
}

TEST_F(PipelineTest, PunchUpOfAStoredJoke) {
    try {
        pipeline().punch_up(99);
        FAIL();
    } catch (const JestrelError& e) {
        EXPECT_STREQ(e.what(), "joke 99 not found");
    }
    const long long id = *pipeline().generate_batch("tech", 1).at(0).joke_id;
    try {
        pipeline().punch_up(id);
        FAIL();
    } catch (const JestrelError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Punching up needs a writer."));
    }

    FakeOllama ollama;
    save({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}});
    const std::string original = pipeline().db().get_joke(id)->joke_text;
    ollama.set_reply(Json::array({"  " + QString::fromStdString(original).toUpper().toStdString()}).dump());
    const PunchUpResult same = pipeline().punch_up(id);
    EXPECT_EQ(same.describe(), "#" + std::to_string(id) + " came back unchanged - it was already tight");
    EXPECT_EQ(same.note, "the model returned the same line");
    EXPECT_FALSE(same.stored());

    ollama.set_reply(R"(["A rewrite that is shorter."])");
    const PunchUpResult rewritten = pipeline().punch_up(id);
    ASSERT_TRUE(rewritten.stored());
    EXPECT_EQ(pipeline().db().get_joke(*rewritten.joke_id)->status, "pending");
    EXPECT_EQ(pipeline().db().get_joke(*rewritten.joke_id)->source, "ollama+punchup");
    EXPECT_THAT(rewritten.describe(), ::testing::MatchesRegex("#[0-9]+ punched (up|down): [0-9]+/40 -> [0-9]+/40|.*same score.*"));
    EXPECT_EQ(pipeline().punch_up(id).note, "that exact rewrite is already in your history");
}

TEST_F(PipelineTest, SummaryModeReadsDryRunAsThePosterDoes) {
    // Each row: the stored dry_run value and whether posting is simulated.
    const std::vector<std::pair<Json, bool>> rows = {
        {true, true},   {false, false},  {"off", false}, {"No", false}, {"false", false}, {0, false},
        {nullptr, true}, {"", true},     {"maybe", true}, {1, true},
    };
    for (const auto& [value, simulated] : rows) {
        save({{"dry_run", value}});
        EXPECT_EQ(pipeline().enabled_summary().substr(0, simulated ? 7 : 4), simulated ? "DRY RUN" : "LIVE")
            << value.dump();
        EXPECT_EQ(pipeline().social().dry_run(), simulated) << value.dump();
    }
}

TEST_F(PipelineTest, PostingBeatsAndTheirPipelineResults) {
    EXPECT_EQ(pipeline().post_joke(42).at(0).describe(), "pipeline: failed - joke 42 not found");
    const long long id = *pipeline().generate_batch("tech", 1).at(0).joke_id;
    EXPECT_EQ(pipeline().post_joke(id).at(0).describe(), "pipeline: failed - no platforms enabled in Accounts");

    auto beat = pipeline().run_scheduled_post();
    EXPECT_FALSE(beat.first.has_value());
    EXPECT_EQ(beat.second.at(0).describe(), "pipeline: failed - manual approval mode: jokes waiting for review");

    save({{"approval_mode", "auto"}, {"enabled_platforms", {"twitter", "tiktok"}}, {"image_mode", "off"}});
    EXPECT_EQ(pipeline().enabled_summary(), "DRY RUN | platforms: twitter | brain: offline");
    beat = pipeline().run_scheduled_post();
    ASSERT_TRUE(beat.first.has_value());
    ASSERT_EQ(beat.second.size(), 1u);
    EXPECT_EQ(beat.second[0].describe(), "twitter: dry run (nothing was published)");
    EXPECT_TRUE(pipeline().db().list_posts().empty());  // dry runs are not saved
    EXPECT_EQ(pipeline().db().get_joke(*beat.first)->status, "approved");

    pipeline().mark_posted_by_hand(id);
    EXPECT_EQ(pipeline().db().get_joke(id)->status, "posted");
    EXPECT_EQ(pipeline().db().list_posts().at(0).platform, "by hand");
}

TEST_F(PipelineTest, ReloadDuringBatchesNeverShowsAHalfRecord) {
    save({{"approval_mode", "auto"}});
    pipeline();
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        for (int i = 0; i < 50 && !stop; ++i) pipeline_->reload_settings();
    });
    std::vector<std::thread> writers;
    std::atomic<int> stored{0};
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 4; ++i)
                for (const auto& entry : pipeline_->generate_batch(std::nullopt, 2)) stored += entry.stored();
        });
    for (auto& w : writers) w.join();
    stop = true;
    reloader.join();
    EXPECT_EQ(static_cast<int>(pipeline().history(1000).size()), stored.load());
}

// A Gemini stand-in that answers every drawing with a small real PNG.
class PipelineImageTest : public PipelineTest {
protected:
    PipelineImageTest() {
        save({{"image_mode", "ai"}});
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 40));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        png_base64_ = bytes.toBase64().toStdString();
        gemini_.on("POST", "/v1/models/.*", [this](const testing::RecordedRequest&) {
            return testing::Reply::delayed(delay_, testing::Reply::json(
                {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", png_base64_}}}}}}}}}}}}));
        });
        pipeline().secrets()->set("GEMINI_API_KEY", "AIza-test-key");
        joke_id_ = *pipeline().generate_batch("pets", 1).at(0).joke_id;
    }

    std::size_t drawings() const { return gemini_.request_count(); }

    testing::FakeService gemini_;
    testing::ScopedServiceUrl gemini_url_{net::Service::Gemini, gemini_};
    std::string png_base64_;
    std::chrono::milliseconds delay_{0};
    long long joke_id_ = 0;
};

TEST_F(PipelineImageTest, EachLookIsDrawnOnceAndServedFromItsFileAfterwards) {
    const GeneratedImage cartoon = pipeline().generate_image(joke_id_, false, "cartoon");
    EXPECT_EQ(cartoon.source, "nano_banana");
    EXPECT_EQ(drawings(), 1u);
    const GeneratedImage photo = pipeline().generate_image(joke_id_, false, "photoreal");
    EXPECT_EQ(drawings(), 2u);
    EXPECT_NE(photo.path, cartoon.path);
    const GeneratedImage again = pipeline().generate_image(joke_id_, false, "cartoon");
    EXPECT_EQ(drawings(), 2u);
    EXPECT_EQ(again.path, cartoon.path);
    EXPECT_EQ(pipeline().db().get_joke(joke_id_)->image_look, "cartoon");
    pipeline().generate_image(joke_id_, true, "cartoon");
    EXPECT_EQ(drawings(), 3u);
    EXPECT_THROW(pipeline().generate_image(4242), JokeNotFound);
}

TEST_F(PipelineImageTest, TwoCallersOfOneJokesImagePayForOneDrawing) {
    delay_ = std::chrono::milliseconds(300);
    std::vector<GeneratedImage> results(2);
    std::thread first([&] { results[0] = pipeline_->generate_image(joke_id_); });
    std::thread second([&] { results[1] = pipeline_->generate_image(joke_id_); });
    first.join();
    second.join();
    EXPECT_EQ(drawings(), 1u);
    EXPECT_EQ(results[0].path, results[1].path);
}

TEST_F(PipelineImageTest, ApproveDrawsOnlyWhenWishedInAiModeWithAKey) {
    EXPECT_FALSE(pipeline().approve(joke_id_).has_value());  // auto_image_on_approve is off
    // A switch saved as a word reads as that word, not as "some text, so on":
    // each drawing is a paid request.
    for (const char* off : {"off", "false", "No", " 0 ", ""}) {
        save({{"auto_image_on_approve", off}});
        EXPECT_FALSE(pipeline().approve(joke_id_).has_value()) << off;
    }
    save({{"auto_image_on_approve", false}});
    EXPECT_EQ(drawings(), 0u);
    EXPECT_TRUE(pipeline().approve(joke_id_, true).has_value());
    EXPECT_EQ(drawings(), 1u);
    save({{"image_mode", "card"}, {"auto_image_on_approve", true}});
    EXPECT_FALSE(pipeline().approve(joke_id_, true).has_value());
    EXPECT_EQ(pipeline().db().get_joke(joke_id_)->status, "approved");

    // Card mode renders the card afresh for posts and kits and records the look "card".
    const ManualPostKit kit = pipeline().manual_post_kit(joke_id_);
    EXPECT_FALSE(kit.ai_generated);
    EXPECT_TRUE(std::filesystem::exists(kit.card_path));
    EXPECT_EQ(pipeline().db().get_joke(joke_id_)->image_look, "card");
    save({{"image_mode", "off"}});
    EXPECT_FALSE(pipeline().image_for(joke_id_).has_value());
    EXPECT_TRUE(std::filesystem::exists(pipeline().manual_post_kit(joke_id_).card_path));  // a kit still has a card
}

TEST_F(PipelineImageTest, AFallbackCardIsRetriedAtTheNextRequestAndItsNoteReachesPostsAndKits) {
    std::atomic<bool> failing = true;
    gemini_.clear_handlers();
    gemini_.on("POST", "/v1/models/.*", [&](const testing::RecordedRequest&) {
        if (failing) return testing::Reply::json({{"error", {{"message", "quota exhausted"}}}}, 429);
        return testing::Reply::json(
            {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", png_base64_}}}}}}}}}}}});
    });
    save({{"enabled_platforms", {"instagram"}}});  // needs an image; dry run is on

    const GeneratedImage first = pipeline().generate_image(joke_id_);
    EXPECT_EQ(first.source, "card");
    ASSERT_TRUE(first.note);
    std::optional<std::string> note;
    pipeline().post_joke(joke_id_, std::nullopt, &note);
    EXPECT_EQ(note, first.note);
    EXPECT_EQ(pipeline().manual_post_kit(joke_id_).note, first.note);
    EXPECT_EQ(drawings(), 3u);  // every request tried again while the service kept failing

    failing = false;
    const ManualPostKit kit = pipeline().manual_post_kit(joke_id_);
    EXPECT_TRUE(kit.ai_generated);
    EXPECT_FALSE(kit.note);
    EXPECT_EQ(drawings(), 4u);
    pipeline().post_joke(joke_id_);
    EXPECT_EQ(drawings(), 4u);  // the drawing is kept from then on
    EXPECT_EQ(pipeline().db().get_joke(joke_id_)->image_look, "cartoon");
}

TEST_F(PipelineImageTest, LivePostsAreSavedWhetherTheyFailOrNot) {
    save({{"dry_run", false}, {"enabled_platforms", {"facebook", "threads"}}, {"image_mode", "off"}});
    const auto results = pipeline().post_joke(joke_id_);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_THAT(results[0].describe(), HasSubstr("facebook: failed - missing credentials: Facebook Page ID"));
    const auto posts = pipeline().db().list_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].success, 0);
    EXPECT_NE(pipeline().db().get_joke(joke_id_)->status, "posted");
}

// A joke every enabled platform refuses must not hold up the schedule for ever.
TEST_F(PipelineTest, BeatsPassOverAJokeEveryPlatformRefusedThreeTimesInARow) {
    // Neither platform has credentials, so every live post fails everywhere.
    save({{"dry_run", false}, {"enabled_platforms", {"facebook", "threads"}}, {"image_mode", "off"}});
    const auto store = [&](const std::string& text, int total) {
        return *pipeline().db().save_joke(JokeInput{text, "one_liner", std::nullopt, std::nullopt},
                                          Json{{"total", total}, {"approved", true}});
    };
    const long long best = store("The best joke that nobody will take", 38);
    const long long next = store("The runner-up joke", 33);
    pipeline().approve(best);
    pipeline().approve(next);

    for (int beat = 1; beat <= 3; ++beat) {
        const auto [id, results] = pipeline().run_scheduled_post();
        EXPECT_EQ(id, best) << beat;
        EXPECT_EQ(results.size(), beat < 3 ? 2u : 3u) << beat;  // the third says why, once
    }
    const auto third = pipeline().run_scheduled_post();  // fourth beat
    EXPECT_EQ(third.first, next);
    EXPECT_EQ(third.second.size(), 2u);
    EXPECT_EQ(pipeline().db().get_joke(best)->status, "approved");
    const std::string log_text = log();
    EXPECT_THAT(log_text, HasSubstr("joke " + std::to_string(best) + " set aside: every platform refused it in 3 beats"));
    EXPECT_THAT(log_text, HasSubstr("facebook: failed - missing credentials"));

    // A new approval gives it another chance; dry runs and successes are not misses.
    pipeline().approve(best);
    EXPECT_EQ(pipeline().run_scheduled_post().first, best);
    save({{"dry_run", true}});
    for (int beat = 0; beat < 4; ++beat) EXPECT_EQ(pipeline().run_scheduled_post().first, best);
}

// A rate limit says nothing about the joke: however many beats meet it, the
// joke stays first in line, and each beat asks once.
TEST_F(PipelineTest, RateLimitsNeverSetAJokeAside) {
    testing::FakeThreads threads;
    testing::ScopedEnv user("THREADS_USER_ID", testing::FakeThreads::USER_ID);
    testing::ScopedEnv token("THREADS_ACCESS_TOKEN", testing::FakeThreads::TOKEN);
    const std::string create = std::string("/v1.0/") + testing::FakeThreads::USER_ID + "/threads";
    threads.service().on("POST", create, testing::FakeThreads::rate_limited(4));
    save({{"dry_run", false}, {"enabled_platforms", {"threads"}}, {"image_mode", "off"}});
    const auto store = [&](const std::string& text, int total) {
        return *pipeline().db().save_joke(JokeInput{text, "one_liner", std::nullopt, std::nullopt},
                                          Json{{"total", total}, {"approved", true}});
    };
    const long long best = store("The best joke, held up by the rate", 38);
    pipeline().approve(best);
    pipeline().approve(store("The runner-up joke", 33));

    for (int beat = 1; beat <= 4; ++beat) {
        const auto [id, results] = pipeline().run_scheduled_post();
        EXPECT_EQ(id, best) << beat;
        ASSERT_EQ(results.size(), 1u) << beat;
        EXPECT_EQ(results[0].describe(), "threads: failed - rate limited by Threads") << beat;
    }
    EXPECT_EQ(threads.requests_to("POST", create).size(), 4u);
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("set aside")));
}

TEST_F(PipelineTest, VerdictsOnPostedOrMissingJokesChangeNothing) {
    const long long id = *pipeline().db().save_joke(JokeInput{"A joke that went out", "one_liner", {}, {}},
                                                    Json{{"total", 35}, {"approved", true}});
    pipeline().mark_posted_by_hand(id);
    EXPECT_THROW(
        {
            try {
                pipeline().approve(id);
            } catch (const JokeAlreadyPosted& e) {
                EXPECT_STREQ(e.what(), ("joke " + std::to_string(id) + " was already posted").c_str());
                throw;
            }
        },
        JokeAlreadyPosted);
    EXPECT_THROW(pipeline().reject(id), JokeAlreadyPosted);
    EXPECT_EQ(pipeline().db().get_joke(id)->status, "posted");
    EXPECT_THROW(pipeline().approve(4242), JokeNotFound);
    EXPECT_THROW(pipeline().reject(4242), JokeNotFound);
}

TEST_F(PipelineTest, ConcurrentBatchesAndBeatsLoseNothingAndStoreOneTextOnce) {
    FakeOllama ollama;
    save({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}, {"punch_up", false},
          {"approval_mode", "auto"}});
    ollama.set_reply(R"(["The one line every writer agrees on, word for word."])");
    pipeline();
    std::vector<std::thread> threads;
    std::atomic<int> stored{0}, duplicates{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (const auto& entry : pipeline_->generate_batch("tech", 1)) (entry.stored() ? stored : duplicates)++;
            pipeline_->run_scheduled_post();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(duplicates, 3);
    EXPECT_EQ(pipeline().history().size(), 1u);
}

}  // namespace
}  // namespace jestrel
