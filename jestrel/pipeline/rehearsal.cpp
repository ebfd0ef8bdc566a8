#include "jestrel/pipeline/rehearsal.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "jestrel/core/errors.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/media/hosting.h"
#include "jestrel/media/imagery.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/preflight.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/social/base.h"
#include "jestrel/social/connectors.h"

namespace jestrel {

namespace fs = std::filesystem;

namespace {

class RefusingTransport final : public net::HttpTransport {
protected:
    net::HttpResponse perform(const net::HttpRequest&) override {
        throw JestrelError("a rehearsal of the schedule sends no request");
    }
};

double seconds_of(SlotTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string local_text(SlotTime t) {
    return local_time_text("%a %Y-%m-%d %H:%M", std::chrono::system_clock::to_time_t(t));
}

bool file_exists(const std::optional<std::string>& path) {
    std::error_code ec;
    return path && !path->empty() && fs::is_regular_file(*path, ec);
}

// What the slots share: everything that does not depend on the joke.
struct Setting {
    const RehearsalSources& sources;
    bool dry_run = true;
    std::vector<std::string> platforms;
    bool needs_picture = false;  // some enabled network takes no post without one
    std::string image_mode;
};

// The picture a beat would attach to `joke`, in the words the user reads;
// nullopt when the post goes without one. Mirrors how a post prepares its
// image: only when a network needs one, then by image mode.
std::optional<std::string> picture_for(const Setting& setting, const JokeRow& joke) {
    if (!setting.needs_picture) return std::nullopt;
    if (setting.image_mode == "off") return std::nullopt;
    if (setting.image_mode == "card") return "a card would be rendered";
    const JestrelArtist& artist = *setting.sources.artist;
    const std::string look(artist.look().key);
    const fs::path drawn = artist.output_path(joke.joke_text, joke.id, look);
    if (file_exists(drawn.string())) return "an existing file: " + drawn.string();
    if (joke.image_look == look && file_exists(joke.image_path)) return "an existing file: " + *joke.image_path;
    if (!artist.is_configured()) return "a card would be rendered (no image key to draw with)";
    return "a picture would be drawn";
}

// Why a post on `key` at `slot` would fail before or at the platform, as far
// as the stored credentials tell.
std::optional<std::string> credential_problem(const Setting& setting, const SocialConnector& connector,
                                              const std::string& key, SlotTime slot,
                                              std::optional<std::string>& note) {
    const std::vector<std::string> missing = connector.missing_fields();
    if (!missing.empty()) {
        std::string labels;
        for (const std::string& label : missing) labels += (labels.empty() ? "" : ", ") + label;
        return "not connected: missing credentials: " + labels;
    }
    SecretStore& secrets = *setting.sources.secrets;
    const TokenStore tokens(secrets, key);
    const double expiry = tokens.expires_at();
    if (expiry != 0 && expiry <= seconds_of(slot)) {
        const std::string when =
            local_time_text("%a %Y-%m-%d %H:%M", static_cast<std::time_t>(std::floor(expiry)));
        if (token_decides_posting(secrets, key))
            return "the access token will have expired by then (at " + when + ") - reconnect in Connectors";
        if (key == "twitter" && !tokens.refresh_token().empty())
            note = "the access token will have expired (at " + when + "); it is renewed before posting";
    }
    if (connector.requires_image()) {
        const std::string network = platform_label(key);
        if (setting.image_mode == "off")
            return network + " takes no post without a picture, and image mode is off";
        if (!secrets.has("INSTAGRAM_IMAGE_URL") && !secrets.has("INSTAGRAM_IMAGE_BASE_URL")) {
            const auto host = build_host(setting.sources.settings, setting.sources.secrets, setting.sources.http);
            if (!host->is_configured())
                return "no picture host for " + network + ": add the " + std::string(host->name()) +
                       " API key in Connectors";
        }
    }
    return std::nullopt;
}

std::vector<NetworkRehearsal> networks_for(const Setting& setting, const JokeRow& joke, SlotTime slot) {
    const SocialManager& social = *setting.sources.social;
    std::vector<NetworkRehearsal> networks;
    for (const std::string& key : setting.platforms) {
        const SocialConnector& connector = social.connector(key);
        NetworkRehearsal network;
        network.platform = key;
        network.label = platform_label(key);
        SocialManager::FittedCaption fitted = social.caption_for(connector, joke.joke_text);
        network.caption = std::move(fitted.text);
        // A caption that does not fit fails in a dry run too; everything else
        // only once posts are live.
        if (fitted.error) {
            network.problem = "too long for " + connector.display_name() + ": " + *fitted.error;
        } else if (setting.dry_run) {
            network.note = "dry run: nothing would be published";
        } else {
            network.problem = credential_problem(setting, connector, key, slot, network.note);
        }
        networks.push_back(std::move(network));
    }
    return networks;
}

std::string joke_tag(const JokeRow& joke) { return "joke #" + std::to_string(joke.id); }

// The slot's sentence, and what the beat leaves behind for the next slots.
std::string settle(const Setting& setting, SlotRehearsal& slot, std::set<long long>& taken,
                   std::map<long long, int>& misses, int misses_to_set_aside) {
    const JokeRow& joke = *slot.joke;
    if (setting.platforms.empty()) return "nothing is posted: no platforms enabled in Accounts";
    const bool delivered_somewhere = std::any_of(slot.networks.begin(), slot.networks.end(),
                                                 [](const NetworkRehearsal& n) { return !n.problem; });
    if (setting.dry_run) {
        // A dry run saves nothing, so the joke is still the best one at the next slot.
        return "dry run: " + joke_tag(joke) + " is not published and stays first in line";
    }
    if (delivered_somewhere) {
        taken.insert(joke.id);
        return "posts " + joke_tag(joke);
    }
    const int now_missed = ++misses[joke.id];
    if (now_missed >= misses_to_set_aside)
        return "every network would refuse " + joke_tag(joke) + "; beats set it aside after this one";
    return "every network would refuse " + joke_tag(joke) + " (" + std::to_string(now_missed) + " of " +
           std::to_string(misses_to_set_aside) + " refusals before beats set it aside)";
}

std::string fresh_batch_outcome(const SlotRehearsal& slot, const std::optional<std::string>& earlier_batch) {
    const std::string written = "a fresh batch of 3 would be written in the style " + *slot.fresh_style;
    // Jokes that an automatic batch approved but did not post are not known
    // before they are written.
    if (earlier_batch)
        return "depends on the batch written " + *earlier_batch +
               ": one of its jokes if any is left, else " + written;
    if (slot.stopped_by_manual_approval)
        return "no approved joke is left: " + written + ", and manual approval stops this slot: the new jokes "
               "wait for review";
    return "no approved joke is left: " + written +
           "; those that clear the Jestrel Reactor are approved and the best of them is posted";
}

}  // namespace

std::shared_ptr<net::HttpTransport> refusing_transport() { return std::make_shared<RefusingTransport>(); }

RehearsalSources RehearsalSources::of(const JestrelPipeline& pipeline) {
    return RehearsalSources{pipeline.settings(), pipeline.secrets(), &pipeline.social(), &pipeline.artist(),
                            &pipeline.db(), refusing_transport()};
}

Json NetworkRehearsal::to_json() const {
    return Json{{"platform", platform},
                {"label", label},
                {"caption", caption},
                {"problem", json_or_null(problem)},
                {"note", json_or_null(note)}};
}

Json SlotRehearsal::to_json() const {
    Json out = Json::object();
    out["time"] = local_time;
    out["epoch"] = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    out["joke"] = joke ? Json{{"id", joke->id}, {"score", joke->score}, {"style", joke->style}, {"text", joke->joke_text}}
                       : Json();
    out["fresh_batch"] =
        fresh_style ? Json{{"style", *fresh_style}, {"stopped_by_manual_approval", stopped_by_manual_approval}} : Json();
    out["picture"] = json_or_null(picture);
    out["networks"] = Json::array();
    for (const NetworkRehearsal& network : networks) out["networks"].push_back(network.to_json());
    out["outcome"] = outcome;
    return out;
}

Json Rehearsal::to_json() const {
    Json out = Json::object();
    out["warnings"] = warnings;
    out["dry_run"] = dry_run;
    out["platforms"] = platforms;
    out["slots"] = Json::array();
    for (const SlotRehearsal& slot : slots) out["slots"].push_back(slot.to_json());
    return out;
}

Rehearsal rehearse_schedule(const RehearsalSources& sources, SlotTime now, int days) {
    if (days < 1 || days > REHEARSAL_MOST_DAYS)
        throw JestrelError("a rehearsal covers 1 to " + std::to_string(REHEARSAL_MOST_DAYS) + " days");
    const SharedSettings& settings = *sources.settings;
    const SocialManager& social = *sources.social;

    Rehearsal rehearsal;
    rehearsal.warnings = preflight_warnings(
        PreflightSources{sources.settings, sources.secrets, sources.social, sources.db, sources.http}, seconds_of(now));
    rehearsal.dry_run = social.dry_run();
    rehearsal.platforms = social.enabled_platforms();

    Setting setting{sources, rehearsal.dry_run, rehearsal.platforms, false, ""};
    for (const std::string& key : setting.platforms)
        setting.needs_picture = setting.needs_picture || social.connector(key).requires_image();
    const Json mode = settings.get("image_mode", "card");
    setting.image_mode = mode.is_string() ? mode.get<std::string>() : std::string();

    BeatRules rules = BeatRules::from(settings, JestrelPipeline::BEAT_MISSES_TO_SET_ASIDE);
    // The same learnt style shares the beat will weigh; reading them writes nothing.
    if (sources.db)
        rules.learned = learned_style_shares(settings, rules.styles, EngagementStore(sources.db->path()),
                                             std::chrono::system_clock::to_time_t(now));
    const std::vector<SlotTime> times = upcoming_slots(daily_slots(settings), now, days);
    // Each slot uses up at most one joke, so this many cover the whole span.
    std::vector<PostableJoke> pool;
    if (sources.db)
        pool = sources.db->postable_jokes(rules.styles, rules.misses_to_set_aside, static_cast<int>(times.size()) + 1);

    std::set<long long> taken;
    std::map<long long, int> misses;
    std::optional<std::string> earlier_batch;  // when an automatic batch was written, from then on
    for (const PostableJoke& candidate : pool) misses[candidate.joke.id] = candidate.beat_misses;
    for (const SlotTime time : times) {
        for (PostableJoke& candidate : pool) candidate.beat_misses = misses[candidate.joke.id];
        const BeatChoice choice = plan_beat(pool, rules, time, taken);
        SlotRehearsal slot;
        slot.time = time;
        slot.local_time = local_text(time);
        slot.joke = choice.joke;
        slot.fresh_style = choice.fresh_style;
        slot.stopped_by_manual_approval = choice.stopped_by_manual_approval;
        if (slot.joke) {
            slot.picture = picture_for(setting, *slot.joke);
            slot.networks = networks_for(setting, *slot.joke, time);
            slot.outcome = settle(setting, slot, taken, misses, rules.misses_to_set_aside);
        } else {
            slot.outcome = fresh_batch_outcome(slot, earlier_batch);
            if (!slot.stopped_by_manual_approval && !earlier_batch) earlier_batch = "at " + slot.local_time;
        }
        rehearsal.slots.push_back(std::move(slot));
    }
    return rehearsal;
}

}  // namespace jestrel
