#include <thread>

#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/logging.h"
#include "jestrel/pipeline.h"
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

    void save(const Json& changes) {
        Settings settings = Settings::load();
        for (const auto& [key, value] : changes.items()) settings.set(key, value);
        settings.save();
    }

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

}  // namespace
}  // namespace jestrel
