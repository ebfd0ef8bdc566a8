#include "jestrel/pipeline/pipeline.h"

#include <algorithm>
#include <random>

#include <QString>

#include "jestrel/render/cards.h"
#include "jestrel/core/logging.h"
#include "jestrel/net/http_client.h"
#include "jestrel/core/text.h"
#include "jestrel/core/timestamps.h"

namespace jestrel {

namespace fs = std::filesystem;

namespace {

constexpr int HISTORY_SIZE = 150;
constexpr int AVOID_SIZE = 30;

std::string setting_text(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool is_ai_picture(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".jpg" || ext == ".jpeg";
}

std::string lower_trimmed(std::string_view text) {
    return QString::fromStdString(text::trim(text)).toLower().toStdString();
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

std::string unknown_message(long long joke_id, const std::vector<std::string>& platforms) {
    return "joke " + std::to_string(joke_id) + " has an unknown outcome on " + joined_names(platforms) +
           " (it may have been published); check there, then mark it posted or post it again";
}

PostResult pipeline_failure(std::string error) { return PostResult::failure("pipeline", std::move(error)); }

std::mt19937_64& random_source() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

}  // namespace

// ---- Results ----

bool PunchUpResult::changed() const { return lower_trimmed(text) != lower_trimmed(original_text); }

std::string PunchUpResult::describe() const {
    const std::string id = "#" + std::to_string(original_id);
    const std::string total = std::to_string(score.total());
    if (!changed()) return id + " came back unchanged - it was already tight";
    if (score.total() > original_score)
        return id + " punched up: " + std::to_string(original_score) + "/40 -> " + total + "/40";
    if (score.total() < original_score)
        return id + " punched down: " + std::to_string(original_score) + "/40 -> " + total + "/40";
    return id + " rewritten tighter, same score: " + total + "/40";
}

// ---- Construction and settings ----

void JestrelPipeline::configure_logging() { logging::configure_logging(); }

JestrelPipeline::JestrelPipeline(Parts parts) {
    configure_logging();
    settings_ = parts.settings ? std::move(parts.settings)
                               : std::make_shared<SharedSettings>(std::make_shared<Settings>(Settings::load()));
    secrets_ = parts.secrets ? std::move(parts.secrets) : std::make_shared<SecretStore>();
    db_ = parts.db ? std::move(parts.db) : std::make_shared<JestrelDatabase>();
    http_ = parts.http ? std::move(parts.http) : net::shared_http_client();
    engine_ = std::make_unique<JestrelEngine>(settings_, secrets_, http_);
    social_ = std::make_unique<SocialManager>(settings_, secrets_, http_);
    artist_ = std::make_unique<JestrelArtist>(settings_, secrets_, http_);
    voice_ = std::make_unique<VoiceStudio>(settings_, secrets_, http_);
    engagement_ = std::make_unique<EngagementTracker>(db_->path(), *social_, secrets_);
}

JestrelReactor JestrelPipeline::reactor() const {
    return JestrelReactor(setting_as_int(settings_->get("min_jestrel_score", 30), 30));
}

void JestrelPipeline::reload_settings() { settings_->replace(std::make_shared<Settings>(Settings::load())); }

std::vector<std::string> JestrelPipeline::styles() const { return configured_styles(*settings_); }

bool JestrelPipeline::punch_up_enabled() const {
    return switch_on(settings_->get("punch_up", true)) && engine_->can_punch_up();
}

int JestrelPipeline::_draft_pool(int count) const {
    const long long multiplier = std::max(1, setting_as_int(settings_->get("punch_up_pool", 3), 1));
    // In 64 bits: a large pool setting times the count must not overflow.
    return std::max(count, static_cast<int>(std::min<long long>(10, static_cast<long long>(count) * multiplier)));
}

// ---- Writing ----

std::vector<GeneratedJoke> JestrelPipeline::generate_batch(std::optional<std::string> style_key, int count) {
    std::string style;
    if (style_key && !style_key->empty()) {
        style = *style_key;
    } else {
        const std::vector<std::string> choices = styles();
        style = choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random_source())];
    }
    std::vector<std::string> history = db_->recent_joke_texts(HISTORY_SIZE);
    const JestrelReactor scorer = reactor_for_style(style);
    const bool punch = punch_up_enabled();
    const int drafts_wanted = punch ? _draft_pool(count) : count;

    const std::vector<std::string> avoid(history.begin(),
                                         history.begin() + std::min<std::size_t>(history.size(), AVOID_SIZE));
    std::vector<Joke> drafts = engine_->generate(style, drafts_wanted, avoid);

    std::vector<Joke> batch;
    if (punch && !drafts.empty()) {
        std::vector<std::string> rewrites;
        std::vector<std::string> texts;
        for (const Joke& draft : drafts) texts.push_back(draft.text);
        try {
            rewrites = engine_->punch_up(texts, style, count);
        } catch (const std::exception& e) {
            logging::warning("punch-up failed for style=%s: %s", style, e.what());
        }
        if (!rewrites.empty()) {
            for (std::string& text : rewrites) batch.emplace_back(std::move(text), style, drafts.front().source + "+punchup");
            logging::info("punched up style=%s %s drafts -> %s", style, drafts.size(), batch.size());
        }
    }
    if (batch.empty()) {
        const std::size_t keep = std::min<std::size_t>(drafts.size(), static_cast<std::size_t>(std::max(count, 0)));
        drafts.erase(drafts.begin() + static_cast<std::ptrdiff_t>(keep), drafts.end());
        batch = std::move(drafts);
    }

    const bool manual = settings_->get("approval_mode", "manual") == "manual";
    std::vector<GeneratedJoke> entries;
    for (Joke& joke : batch) entries.push_back(store_scored(std::move(joke), scorer, history, manual));
    return entries;
}

GeneratedJoke JestrelPipeline::store_scored(Joke joke, const JestrelReactor& scorer, std::vector<std::string>& history,
                                            bool manual) {
    JestrelScore score = scorer.score(joke.text, history);
    const std::optional<long long> id =
        db_->save_joke(JokeInput{joke.text, joke.style, joke.source, joke.timestamp}, score.to_dict());
    if (id) {
        db_->set_status(*id, !score.approved() ? STATUS_REJECTED : manual ? STATUS_PENDING : STATUS_APPROVED);
        history.push_back(joke.text);
    }
    logging::info("generated style=%s score=%s duplicate=%s", joke.style, score.total(), !id.has_value());
    return GeneratedJoke{std::move(joke), std::move(score), id, !id.has_value()};
}

GeneratedJoke JestrelPipeline::add_joke(std::string_view text, std::optional<std::string> style_key) {
    const std::string style = style_key && !style_key->empty() ? *style_key : std::string(DEFAULT_STYLE);
    if (!is_style(style)) throw JestrelError("unknown style '" + style + "'");
    std::string cleaned = clean_joke(text);
    if (cleaned.empty()) throw JestrelError("there is no joke left in that text once it is cleaned");
    if (!is_joke_length(cleaned))
        throw JestrelError("a joke holds at most " + std::to_string(MAX_JOKE_LENGTH) + " characters");
    std::vector<std::string> history = db_->recent_joke_texts(HISTORY_SIZE);
    const bool manual = settings_->get("approval_mode", "manual") == "manual";
    return store_scored(Joke(std::move(cleaned), style, "manual"), reactor(), history, manual);
}

void JestrelPipeline::review(long long joke_id, std::string_view status) {
    const std::optional<std::string> before = db_->set_review_status(joke_id, status);
    if (!before) throw JokeNotFound(joke_id);
    if (*before == STATUS_POSTED) throw JokeAlreadyPosted(joke_id);
    if (*before == STATUS_POSTING) {
        std::vector<std::string> unknown;
        for (const UnknownOutcome& entry : db_->unknown_outcomes(joke_id)) unknown.push_back(entry.platform);
        if (!unknown.empty()) throw JestrelError(unknown_message(joke_id, unknown));
        throw JokeBeingPosted(joke_id);
    }
}

std::optional<GeneratedImage> JestrelPipeline::approve(long long joke_id, std::optional<bool> draw) {
    review(joke_id, STATUS_APPROVED);
    // A fresh approval gives a joke that beats had set aside another chance,
    // and takes back any earlier word on its place in the queue.
    db_->clear_beat_misses(joke_id);
    db_->set_queue_hint(joke_id, std::nullopt);
    return approve_time_drawing(joke_id, draw);
}

std::optional<GeneratedImage> JestrelPipeline::approve_time_drawing(long long joke_id, std::optional<bool> draw) {
    const bool wish = draw ? *draw : switch_on(settings_->get("auto_image_on_approve", false));
    if (!wish || settings_->get("image_mode", "card") != "ai") return std::nullopt;
    if (!artist_->is_configured()) return std::nullopt;
    return generate_image(joke_id);
}

void JestrelPipeline::reject(long long joke_id) { review(joke_id, STATUS_REJECTED); }

PunchUpResult JestrelPipeline::punch_up(long long joke_id) {
    const JokeRow original = require_joke(joke_id);
    if (!engine_->can_punch_up())
        throw JestrelError(
            "Punching up needs a writer. Start Ollama, or add an optional OpenAI / Anthropic key in Accounts. The "
            "offline writers' room cannot rewrite.");
    const std::vector<std::string> rewrites = engine_->punch_up({original.joke_text}, original.style, 1);
    if (rewrites.empty()) throw JestrelError("the punch-up pass came back empty");

    std::vector<std::string> history;
    const std::string original_trimmed = text::trim(original.joke_text);
    for (std::string& entry : db_->recent_joke_texts(HISTORY_SIZE))
        if (text::trim(entry) != original_trimmed) history.push_back(std::move(entry));

    PunchUpResult result;
    result.original_id = original.id;
    result.original_text = original.joke_text;
    result.original_score = original.score;
    result.text = rewrites.front();
    result.score = reactor().score(result.text, history);
    if (!result.changed()) {
        result.note = "the model returned the same line";
        return result;
    }
    const Joke rewrite(result.text, original.style, engine_->active_provider() + "+punchup");
    const auto id = db_->save_joke(JokeInput{rewrite.text, rewrite.style, rewrite.source, rewrite.timestamp},
                                   result.score.to_dict());
    if (!id) {
        result.note = "that exact rewrite is already in your history";
        return result;
    }
    db_->set_status(*id, STATUS_PENDING);
    result.joke_id = id;
    logging::info("punched up joke=%s -> %s (%s -> %s)", original.id, *id, original.score, result.score.total());
    return result;
}

std::vector<JokeRow> JestrelPipeline::pending(int limit) const { return db_->list_jokes(STATUS_PENDING, limit); }
std::vector<JokeRow> JestrelPipeline::history(int limit) const { return db_->list_jokes(std::nullopt, limit); }
DatabaseStats JestrelPipeline::stats() const { return db_->stats(); }

std::string JestrelPipeline::enabled_summary() const {
    // The same reading as the poster's, so the line never says DRY RUN while
    // posts go out.
    const std::string mode = social_->dry_run() ? "DRY RUN" : "LIVE";
    std::string names;
    for (const std::string& key : social_->enabled_platforms()) names += (names.empty() ? "" : ", ") + key;
    if (names.empty()) names = "none";
    return mode + " | platforms: " + names + " | brain: " + engine_->active_provider();
}

// ---- Publishing ----

JokeRow JestrelPipeline::require_joke(long long joke_id) const {
    auto joke = db_->get_joke(joke_id);
    if (!joke) throw JokeNotFound(joke_id);
    return *joke;
}

std::shared_ptr<std::mutex> JestrelPipeline::_image_lock(long long joke_id) {
    std::lock_guard guard(image_locks_guard_);
    auto& lock = image_locks_[joke_id];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

GeneratedImage JestrelPipeline::generate_image(long long joke_id, bool force, std::optional<std::string> look_key) {
    JokeRow joke = require_joke(joke_id);
    const Look& look = look_key ? resolve_look(*look_key) : artist_->look();
    const std::string wanted(look.key);

    const auto lock = _image_lock(joke_id);
    std::lock_guard held(*lock);
    if (auto again = db_->get_joke(joke_id)) joke = std::move(*again);

    if (!force) {
        const fs::path drawn = artist_->output_path(joke.joke_text, joke_id, wanted);
        std::error_code ec;
        if (fs::exists(drawn, ec)) {
            db_->set_image_path(joke_id, drawn.string(), wanted);
            return GeneratedImage{drawn, "nano_banana", std::nullopt, std::nullopt, wanted};
        }
        if (joke.image_path && joke.image_look == wanted && fs::exists(*joke.image_path, ec)) {
            const fs::path recorded = *joke.image_path;
            return GeneratedImage{recorded, is_ai_picture(recorded) ? "nano_banana" : "card", std::nullopt,
                                  std::nullopt, wanted};
        }
    }
    GeneratedImage image = artist_->draw(joke.joke_text, joke_id, std::nullopt, wanted);
    // A text card that stood in for a failed drawing is recorded as a card, not
    // under the look: the next request for the look tries the drawing again
    // instead of settling for the card after one 429 or time-out.
    db_->set_image_path(joke_id, image.path.string(), image.ai_generated() ? image.look : std::string("card"));
    return image;
}

std::optional<GeneratedImage> JestrelPipeline::_prepare_image(long long joke_id) {
    const std::string mode = setting_text(settings_->get("image_mode", "card"));
    if (mode == "off") return std::nullopt;
    const auto joke = db_->get_joke(joke_id);
    if (!joke) return std::nullopt;
    if (mode == "card") {
        const fs::path card = cards::render_joke_card(joke->joke_text, joke_id);
        db_->set_image_path(joke_id, card.string(), "card");
        return GeneratedImage{card, "card", std::nullopt, std::nullopt, "card"};
    }
    return generate_image(joke_id);
}

std::optional<fs::path> JestrelPipeline::image_for(long long joke_id) {
    if (auto image = _prepare_image(joke_id)) return image->path;
    return std::nullopt;
}

std::mutex& JestrelPipeline::recording_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<fs::path> JestrelPipeline::_image_for_post(long long joke_id, const std::vector<std::string>& platforms,
                                                         std::optional<bool> with_card,
                                                         std::optional<std::string>* image_note) {
    bool needs_image = with_card.value_or(false);
    if (!with_card)
        for (const std::string& key : platforms) needs_image = needs_image || social_->connector(key).requires_image();
    if (!needs_image) return std::nullopt;
    auto prepared = _prepare_image(joke_id);
    if (!prepared) return std::nullopt;
    if (image_note) *image_note = prepared->note;
    return prepared->path;
}

std::vector<PostResult> JestrelPipeline::post_joke(long long joke_id, std::optional<bool> with_card,
                                                   std::optional<std::string>* image_note) {
    const auto joke = db_->get_joke(joke_id);
    if (!joke) return {pipeline_failure("joke " + std::to_string(joke_id) + " not found")};
    return _post(*joke, ClaimMode::direct, with_card, image_note).results;
}

std::vector<PostResult> JestrelPipeline::post_again(long long joke_id) {
    const JokeRow joke = require_joke(joke_id);
    return _post(joke, ClaimMode::again, std::nullopt, nullptr).results;
}


JestrelPipeline::PostAttempt JestrelPipeline::_post(const JokeRow& joke, ClaimMode mode, std::optional<bool> with_card,
                                                    std::optional<std::string>* image_note) {
    const long long joke_id = joke.id;
    std::vector<std::string> platforms = social_->enabled_platforms();
    if (platforms.empty()) return {{pipeline_failure("no platforms enabled in Accounts")}};

    if (social_->dry_run()) {
        // Nothing goes out, so nothing needs claiming or recording.
        const auto image = _image_for_post(joke_id, platforms, with_card, image_note);
        std::vector<PostResult> results = social_->post_everywhere(joke.joke_text, image);
        for (const PostResult& result : results)
            logging::info("dry-run post joke=%s platform=%s", joke_id, result.platform);
        return {std::move(results)};
    }

    if (mode == ClaimMode::again) {
        // Only the networks that never said; a disabled one cannot be asked again.
        std::vector<std::string> unknown;
        for (const UnknownOutcome& entry : db_->unknown_outcomes(joke_id)) unknown.push_back(entry.platform);
        std::erase_if(unknown, [&](const std::string& key) {
            return std::find(platforms.begin(), platforms.end(), key) == platforms.end();
        });
        if (!unknown.empty()) platforms = unknown;
    }

    // The claim is the first write: a database that cannot take it stops the
    // post before anything is published, and a second run finds the joke taken.
    ClaimOutcome outcome;
    try {
        outcome = db_->claim_post(joke_id, this_process(), platforms, mode);
    } catch (const DatabaseError& e) {
        throw JestrelError(std::string("Nothing was posted, because the result could not be recorded: ") + e.what());
    }
    switch (outcome.kind) {
    case ClaimOutcome::Kind::not_found:
        return {{pipeline_failure("joke " + std::to_string(joke_id) + " not found")}, outcome.kind};
    case ClaimOutcome::Kind::busy:
    case ClaimOutcome::Kind::taken:
        logging::info("joke=%s is being posted by another run", joke_id);
        return {{pipeline_failure(JokeBeingPosted(joke_id).what())}, outcome.kind};
    case ClaimOutcome::Kind::outcome_unknown:
        return {{pipeline_failure(unknown_message(joke_id, outcome.platforms))}, outcome.kind};
    case ClaimOutcome::Kind::claimed:
        break;
    }
    return {_post_claimed(joke, *outcome.claim, with_card, image_note)};
}

std::vector<PostResult> JestrelPipeline::_post_claimed(const JokeRow& joke, const PostClaim& claim,
                                                       std::optional<bool> with_card,
                                                       std::optional<std::string>* image_note) {
    const long long joke_id = joke.id;
    std::optional<fs::path> image;
    try {
        image = _image_for_post(joke_id, claim.platforms, with_card, image_note);
    } catch (...) {
        db_->release_claim(claim);
        throw;
    }

    std::size_t answered = 0;
    bool released = false;
    std::optional<std::string> unrecorded;  // the network whose answer could not be written
    const auto record = [&](const PostResult& result) {
        const bool last = ++answered == claim.platforms.size();
        try {
            std::lock_guard recording(recording_lock());
            db_->record_post_result(claim, result.platform, result.remote_id, result.permalink, result.success,
                                    result.error, result.outcome_unknown, last);
        } catch (...) {
            unrecorded = result.platform;
            throw;
        }
        released = last;
        logging::info("post joke=%s %s", joke_id, result.describe());
    };
    std::vector<PostResult> results;
    try {
        results = social_->post_everywhere(joke.joke_text, image, record, claim.platforms);
    } catch (const std::exception& e) {
        // Keep the claim: once this run ends, what the networks did becomes an
        // unknown outcome instead of a joke that the next beat posts again.
        logging::warning("post joke=%s stopped: the answer of %s could not be recorded: %s", joke_id,
                         unrecorded.value_or("a network"), e.what());
        throw JestrelError("Posting joke " + std::to_string(joke_id) + " stopped: the answer of " +
                           unrecorded.value_or("a network") + " could not be recorded (" + e.what() +
                           "). Check that network before posting the joke again.");
    }
    if (!released) db_->release_claim(claim);
    return results;
}

std::vector<UnknownOutcome> JestrelPipeline::unknown_outcomes() const { return db_->unknown_outcomes(); }

std::vector<std::string> JestrelPipeline::mark_outcome_posted(long long joke_id) {
    require_joke(joke_id);
    const JestrelDatabase::Resolution resolution = db_->mark_unknown_posted(joke_id);
    if (resolution.busy) throw JokeBeingPosted(joke_id);
    if (resolution.platforms.empty())
        throw JestrelError("joke " + std::to_string(joke_id) + " has no unknown outcome to settle");
    logging::info("marked joke=%s posted on %s after an unknown outcome", joke_id, joined_names(resolution.platforms));
    return resolution.platforms;
}

std::pair<std::optional<long long>, std::vector<PostResult>> JestrelPipeline::run_scheduled_post(
    std::optional<SlotTime> slot) {
    const SlotTime when = slot.value_or(std::chrono::system_clock::now());
    BeatRules rules = BeatRules::from(*settings_, BEAT_MISSES_TO_SET_ASIDE);
    rules.learned = learned_style_shares(*settings_, rules.styles, engagement_->store(), std::time(nullptr));
    // The database hands over the first joke in the beats' order; the planner,
    // which the rehearsal of the schedule shares, makes the decision.
    const auto choose = [&] {
        return plan_beat(db_->postable_jokes(rules.styles, rules.misses_to_set_aside, 1), rules, when);
    };
    BeatChoice choice = choose();
    std::optional<JokeRow> next = choice.joke;
    if (!next) {
        const std::vector<GeneratedJoke> batch = generate_batch(choice.fresh_style, 3);
        std::vector<long long> passed;
        for (const GeneratedJoke& entry : batch)
            if (entry.stored() && entry.score.approved()) passed.push_back(*entry.joke_id);
        if (settings_->get("approval_mode", "manual") == "manual") {
            logging::info("manual approval mode: %s new jokes await review", passed.size());
            return {std::nullopt, {pipeline_failure("manual approval mode: jokes waiting for review")}};
        }
        for (long long id : passed) db_->set_status(id, STATUS_APPROVED);
        next = choose().joke;
    }
    if (!next) return {std::nullopt, {pipeline_failure("no joke cleared the Jestrel Reactor")}};
    // Another run that took the same joke first posts it; this beat leaves
    // the slot to it rather than post a second joke at the same time.
    PostAttempt attempt = _post(*next, ClaimMode::beat, std::nullopt, nullptr);
    if (attempt.claim != ClaimOutcome::Kind::claimed) return {std::nullopt, std::move(attempt.results)};
    std::vector<PostResult> results = std::move(attempt.results);

    // A joke that every enabled platform refuses (too long, media refused) would
    // otherwise be picked again at every beat and nothing else would ever post.
    // A rate limit says nothing about the joke, so it never counts as a refusal.
    const bool refused_everywhere =
        !results.empty() && std::all_of(results.begin(), results.end(), [](const PostResult& r) {
            return !r.success && !r.dry_run && !r.rate_limited && r.platform != "pipeline";
        });
    if (refused_everywhere && db_->record_beat_miss(next->id) == BEAT_MISSES_TO_SET_ASIDE) {
        std::string last;
        for (const PostResult& result : results) last += (last.empty() ? "" : "; ") + result.describe();
        const std::string why = "joke " + std::to_string(next->id) + " set aside: every platform refused it in " +
                                std::to_string(BEAT_MISSES_TO_SET_ASIDE) +
                                " beats in a row, so beats pass it over until it is approved again or a post of it "
                                "succeeds (last: " + last + ")";
        logging::warning("%s", why);
        results.push_back(pipeline_failure(why));
    }
    return {next->id, std::move(results)};
}

void JestrelPipeline::set_queue_hint(long long joke_id, std::string_view hint) {
    const JokeRow joke = require_joke(joke_id);
    if (joke.status == STATUS_POSTED) throw JokeAlreadyPosted(joke_id);
    const std::string id = "joke " + std::to_string(joke_id);
    if (joke.status != STATUS_APPROVED)
        throw JestrelError(id + " is " + joke.status + ": approve it first, then choose its place in the queue");
    if (joke.approved != 1)
        throw JestrelError(id + " did not clear the Jestrel Reactor, so scheduled beats never post it");
    if (hint != QUEUE_NEXT && hint != QUEUE_SKIP) throw JestrelError("a joke can go next or be skipped");
    db_->set_queue_hint(joke_id, hint);
    logging::info("queue joke=%s %s", joke_id, std::string(hint));
}

fs::path JestrelPipeline::voice_joke(long long joke_id) {
    const JokeRow joke = require_joke(joke_id);
    const fs::path audio = voice_->speak(joke.joke_text, joke_id);
    db_->set_audio_path(joke_id, audio.string());
    return audio;
}

ManualPostKit JestrelPipeline::manual_post_kit(long long joke_id) {
    const JokeRow joke = require_joke(joke_id);
    ManualPostKit kit;
    kit.joke_id = joke_id;
    kit.caption = social_->caption(joke.joke_text);
    std::optional<fs::path> image;
    if (auto prepared = _prepare_image(joke_id)) {
        image = prepared->path;
        kit.note = prepared->note;
    }
    if (!image) image = cards::render_joke_card(joke.joke_text, joke_id);
    kit.card_path = image->string();
    kit.ai_generated = is_ai_picture(*image);
    return kit;
}

// ---- Engagement ----

LearningReport JestrelPipeline::learning(std::time_t now) const {
    return learn_styles(*settings_, styles(), engagement_->store(), now);
}

JestrelReactor JestrelPipeline::reactor_for_style(const std::string& style) const {
    const JestrelReactor plain = reactor();
    if (!switch_on(settings_->get("learn_threshold", false))) return plain;
    int shift = 0;
    try {
        for (const StyleRecord& record : learning(std::time(nullptr)).styles)
            if (record.style == style) shift = record.threshold_shift;
    } catch (const std::exception& e) {
        logging::warning("learnt threshold unavailable: %s", e.what());
    }
    if (shift == 0) return plain;
    const int base = setting_as_int(settings_->get("min_jestrel_score", 30), 30);
    logging::info("learnt threshold style=%s %s -> %s", style, base, base + shift);
    return JestrelReactor(base + shift);
}

void JestrelPipeline::mark_posted_by_hand(long long joke_id, const std::string& platform) {
    if (db_->live_claim(joke_id)) throw JokeBeingPosted(joke_id);
    db_->save_post(joke_id, platform, std::nullopt, std::nullopt, true, std::nullopt);
    logging::info("marked joke=%s posted by hand on %s", joke_id, platform);
}

fs::path JestrelPipeline::render_card(long long joke_id) {
    const JokeRow joke = require_joke(joke_id);
    return cards::render_joke_card(joke.joke_text, joke_id);
}

}  // namespace jestrel
