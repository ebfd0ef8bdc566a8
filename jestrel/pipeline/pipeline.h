#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "jestrel/media/imagery.h"
#include "jestrel/comedy/jestrel_reactor.h"
#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/secrets.h"
#include "jestrel/social/base.h"
#include "jestrel/media/voice.h"
#include "jestrel/pipeline/engagement.h"
#include "jestrel/pipeline/style_learning.h"
#include "jestrel/pipeline/beat_plan.h"

namespace jestrel {

// One entry of a written batch: what the engine wrote, its score, and the id it
// was stored under (none for a text that was already stored).
struct GeneratedJoke {
    Joke joke;
    JestrelScore score;
    std::optional<long long> joke_id;
    bool duplicate = false;

    bool stored() const { return joke_id.has_value(); }
};

// A rewrite of one stored joke next to what it started as.
struct PunchUpResult {
    long long original_id = 0;
    std::string original_text;
    int original_score = 0;
    std::string text;
    JestrelScore score;
    std::optional<long long> joke_id;
    std::string note;

    bool changed() const;
    bool improved() const { return score.total() > original_score; }
    bool stored() const { return joke_id.has_value(); }
    std::string describe() const;
};

// A joke packaged for posting by hand.
struct ManualPostKit {
    long long joke_id = 0;
    std::string caption;
    std::string card_path;
    bool ai_generated = false;
    std::optional<std::string> note;  // why a text card stands in for the AI illustration
};

// The one facade through which the window, the command line and the scheduler
// act: write, score, store, review, draw, voice and post. All collaborators share
// one settings record (swapped whole by `reload_settings`) and one secret store.
//
// Used from the window thread, task threads and scheduler threads at once.
class JestrelPipeline {
public:
    struct Parts {
        std::shared_ptr<SharedSettings> settings;
        std::shared_ptr<SecretStore> secrets;
        std::shared_ptr<JestrelDatabase> db;
        std::shared_ptr<net::HttpTransport> http;  // every outside request; the process client when absent
    };

    explicit JestrelPipeline(Parts parts = {});

    // Sets up the "jestrel" log file once per process.
    static void configure_logging();

    JestrelReactor reactor() const;
    // The reactor for one style: the plain one, unless `learn_threshold` is on
    // and the audience has clearly judged that style (at most 2 points).
    JestrelReactor reactor_for_style(const std::string& style) const;
    void reload_settings();
    std::vector<std::string> styles() const;
    bool punch_up_enabled() const;
    int _draft_pool(int count) const;

    // Beats in a row in which every platform refused a joke before later beats
    // pass it over (it stays approved and can still be posted directly).
    static constexpr int BEAT_MISSES_TO_SET_ASIDE = 3;

    std::vector<GeneratedJoke> generate_batch(std::optional<std::string> style = std::nullopt, int count = 3);
    // The user's own joke, cleaned like a written one, scored against the history
    // and stored with source "manual" and the status the approval mode gives.
    // Fails with JestrelError for a text that cleans to nothing or runs past
    // MAX_JOKE_LENGTH, and for an unknown style.
    GeneratedJoke add_joke(std::string_view text, std::optional<std::string> style = std::nullopt);
    // Both fail with JokeNotFound for an unknown id, and with JokeAlreadyPosted
    // for a posted joke, which stays posted (approving it again would let the
    // next beat post it a second time).
    std::optional<GeneratedImage> approve(long long joke_id, std::optional<bool> draw = std::nullopt);
    void reject(long long joke_id);
    PunchUpResult punch_up(long long joke_id);
    std::vector<JokeRow> pending(int limit = 100) const;
    std::vector<JokeRow> history(int limit = 300) const;
    DatabaseStats stats() const;
    std::string enabled_summary() const;

    // ---- Publishing ----
    std::shared_ptr<std::mutex> _image_lock(long long joke_id);
    GeneratedImage generate_image(long long joke_id, bool force = false,
                                  std::optional<std::string> look = std::nullopt);
    std::optional<std::filesystem::path> image_for(long long joke_id);
    // `image_note`, when given, receives the artist's note when a text card had
    // to stand in for the illustration.
    std::vector<PostResult> post_joke(long long joke_id, std::optional<bool> with_card = std::nullopt,
                                      std::optional<std::string>* image_note = nullptr);
    // `slot` is the time the beat was scheduled for; it fixes the style of a
    // fresh batch (beat_style_for). Now when absent.
    std::pair<std::optional<long long>, std::vector<PostResult>> run_scheduled_post(
        std::optional<SlotTime> slot = std::nullopt);
    // The user's word on an approved joke's place in the schedule: "next" puts
    // it before every other joke, "skip" makes beats pass it over. Approving
    // the joke again undoes either. Fails with JokeNotFound, JokeAlreadyPosted,
    // or a JestrelError when beats could not post the joke anyway.
    void set_queue_hint(long long joke_id, std::string_view hint);

    // ---- Outcomes nobody heard ----
    // Networks that may or may not have published a joke (a time-out after
    // sending, a run that died mid-post). Beats pass these jokes over and a
    // plain post refuses them; the person settles each joke one of two ways:
    std::vector<UnknownOutcome> unknown_outcomes() const;
    // ... the joke is out there: records it as posted on those networks and
    // returns them. JestrelError when there is nothing to settle or a run is
    // posting the joke right now.
    std::vector<std::string> mark_outcome_posted(long long joke_id);
    // ... or it is not: posts it again to those networks (still enabled ones).
    std::vector<PostResult> post_again(long long joke_id);

    // Held while a network's result is written to the database. A process
    // that must quit at once takes it first, so that a result that came back
    // is not lost half-way.
    static std::mutex& recording_lock();
    std::filesystem::path voice_joke(long long joke_id);
    ManualPostKit manual_post_kit(long long joke_id);
    void mark_posted_by_hand(long long joke_id, const std::string& platform = "by hand");
    std::filesystem::path render_card(long long joke_id);

    // ---- Engagement ----
    EngagementTracker& engagement() const { return *engagement_; }
    // What the stored readings say about the configured styles at `now`.
    LearningReport learning(std::time_t now) const;

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    JestrelDatabase& db() const { return *db_; }
    JestrelEngine& engine() const { return *engine_; }
    SocialManager& social() const { return *social_; }
    JestrelArtist& artist() const { return *artist_; }
    VoiceStudio& voice() const { return *voice_; }

private:
    JokeRow require_joke(long long joke_id) const;
    GeneratedJoke store_scored(Joke joke, const JestrelReactor& scorer, std::vector<std::string>& history,
                               bool manual);
    std::optional<GeneratedImage> _prepare_image(long long joke_id);
    struct PostAttempt {
        std::vector<PostResult> results;
        ClaimOutcome::Kind claim = ClaimOutcome::Kind::claimed;
    };
    PostAttempt _post(const JokeRow& joke, ClaimMode mode, std::optional<bool> with_card,
                      std::optional<std::string>* image_note);
    std::vector<PostResult> _post_claimed(const JokeRow& joke, const PostClaim& claim,
                                          std::optional<bool> with_card, std::optional<std::string>* image_note);
    std::optional<std::filesystem::path> _image_for_post(long long joke_id, const std::vector<std::string>& platforms,
                                                         std::optional<bool> with_card,
                                                         std::optional<std::string>* image_note);
    void review(long long joke_id, std::string_view status);
    std::optional<GeneratedImage> approve_time_drawing(long long joke_id, std::optional<bool> draw);

    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<JestrelDatabase> db_;
    std::shared_ptr<net::HttpTransport> http_;
    std::unique_ptr<JestrelEngine> engine_;
    std::unique_ptr<SocialManager> social_;
    std::unique_ptr<JestrelArtist> artist_;
    std::mutex image_locks_guard_;
    std::map<long long, std::shared_ptr<std::mutex>> image_locks_;
    std::unique_ptr<VoiceStudio> voice_;
    std::unique_ptr<EngagementTracker> engagement_;
};

// "joke {id} not found", the message every pipeline operation uses.
class JokeNotFound : public JestrelError {
public:
    explicit JokeNotFound(long long joke_id) : JestrelError("joke " + std::to_string(joke_id) + " not found") {}
};

// A verdict or a second post asked for a joke that a run is publishing now.
class JokeBeingPosted : public JestrelError {
public:
    explicit JokeBeingPosted(long long joke_id)
        : JestrelError("joke " + std::to_string(joke_id) + " is being posted by another run") {}
};

// A verdict asked for a joke that is already out.
class JokeAlreadyPosted : public JestrelError {
public:
    explicit JokeAlreadyPosted(long long joke_id)
        : JestrelError("joke " + std::to_string(joke_id) + " was already posted") {}
};

}  // namespace jestrel
