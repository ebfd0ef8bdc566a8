#include "jestrel/pipeline/beat_plan.h"

#include <algorithm>
#include <cstdint>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/pipeline/job_scheduler.h"
#include "jestrel/pipeline/scheduler.h"

namespace jestrel {

std::vector<std::string> configured_styles(const SharedSettings& settings) {
    std::vector<std::string> chosen;
    const Json configured = settings.get("styles");
    if (configured.is_array())
        for (const Json& key : configured)
            if (key.is_string() && is_style(key.get_ref<const std::string&>())) chosen.push_back(key.get<std::string>());
    if (chosen.empty()) chosen.emplace_back(DEFAULT_STYLE);
    return chosen;
}

std::vector<StyleRecord> learned_style_shares(const SharedSettings& settings, const std::vector<std::string>& styles,
                                              const EngagementStore& store, std::time_t now) {
    try {
        return learn_styles(settings, styles, store, now).styles;
    } catch (const std::exception& e) {
        // Without the readings the beat still writes, every style weighed alike.
        logging::warning("could not weigh the styles: %s", e.what());
        return {};
    }
}

std::string beat_style_for(SlotTime slot, const std::vector<std::string>& styles,
                           const std::vector<StyleRecord>& learned) {
    if (styles.empty()) return std::string(DEFAULT_STYLE);
    std::vector<StyleRecord> shares = learned;
    if (shares.empty())
        for (const std::string& style : styles)
            shares.push_back(StyleRecord{.style = style, .pick_share = 1.0 / static_cast<double>(styles.size())});
    const std::time_t when = std::chrono::system_clock::to_time_t(slot);
    const std::string style = style_for_beat(shares, local_time_text("%Y-%m-%d", when), local_time_text("%H:%M", when));
    return style.empty() ? styles.front() : style;
}

BeatRules BeatRules::from(const SharedSettings& settings, int misses_to_set_aside) {
    BeatRules rules;
    rules.styles = configured_styles(settings);
    rules.manual_approval = settings.get("approval_mode", "manual") == "manual";
    rules.misses_to_set_aside = misses_to_set_aside;
    return rules;
}

namespace {

bool beat_may_post(const PostableJoke& candidate, const BeatRules& rules) {
    const JokeRow& joke = candidate.joke;
    if (joke.status != STATUS_APPROVED || joke.approved != 1) return false;
    if (joke.queue_hint == std::string(QUEUE_SKIP)) return false;
    if (candidate.beat_misses >= rules.misses_to_set_aside) return false;
    return std::find(rules.styles.begin(), rules.styles.end(), joke.style) != rules.styles.end();
}

bool marked_next(const PostableJoke& candidate) { return candidate.joke.queue_hint == std::string(QUEUE_NEXT); }

// Jokes marked "next" first, then highest score, then oldest.
bool goes_before(const PostableJoke& a, const PostableJoke& b) {
    if (marked_next(a) != marked_next(b)) return marked_next(a);
    if (a.joke.score != b.joke.score) return a.joke.score > b.joke.score;
    return a.joke.id < b.joke.id;
}

}  // namespace

BeatChoice plan_beat(const std::vector<PostableJoke>& candidates, const BeatRules& rules, SlotTime slot,
                     const std::set<long long>& taken) {
    const PostableJoke* best = nullptr;
    for (const PostableJoke& candidate : candidates) {
        if (taken.count(candidate.joke.id) || !beat_may_post(candidate, rules)) continue;
        if (!best || goes_before(candidate, *best)) best = &candidate;
    }
    BeatChoice choice;
    if (best) {
        choice.joke = best->joke;
        return choice;
    }
    choice.fresh_style = beat_style_for(slot, rules.styles, rules.learned);
    choice.stopped_by_manual_approval = rules.manual_approval;
    return choice;
}

// ---- The daily schedule ----

std::optional<std::pair<int, int>> parse_post_time(const std::string& entry) {
    const auto colon = entry.find(':');
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) return std::nullopt;
    const auto whole_number = [](const std::string& part) -> std::optional<int> {
        const std::string digits = text::trim(part);
        if (digits.empty()) return std::nullopt;
        const bool negative = digits[0] == '-';
        std::size_t start = digits[0] == '+' || negative ? 1 : 0;
        if (start == digits.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = start; i < digits.size(); ++i) {
            if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
            value = std::min(value * 10 + (digits[i] - '0'), 1000);  // anything above 59 is out of range anyway
        }
        return negative ? -value : value;
    };
    const auto hour = whole_number(entry.substr(0, colon));
    const auto minute = whole_number(entry.substr(colon + 1));
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
    return std::pair{*hour, *minute};
}

std::vector<std::string> configured_post_times(const SharedSettings& settings) {
    std::vector<std::string> times;
    const Json configured = settings.get("post_times");
    if (configured.is_array() && !configured.empty()) {
        for (const Json& entry : configured) times.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
        return times;
    }
    return JestrelScheduler::preset_times(setting_as_int(settings.get("jokes_per_day", 3), 3));
}

std::vector<std::pair<int, int>> daily_slots(const SharedSettings& settings) {
    std::vector<std::pair<int, int>> slots;
    for (const std::string& entry : configured_post_times(settings))
        if (const auto parsed = parse_post_time(entry)) slots.push_back(*parsed);
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    return slots;
}

std::vector<SlotTime> upcoming_slots(const std::vector<std::pair<int, int>>& daily, SlotTime now, int days) {
    const SlotTime end = now + std::chrono::hours(24) * days;
    std::vector<SlotTime> slots;
    for (const auto& [hour, minute] : daily)
        for (SlotTime t = next_daily_fire_time(now, hour, minute); t <= end; t = next_daily_fire_time(t, hour, minute))
            slots.push_back(t);
    std::sort(slots.begin(), slots.end());
    // Two times that a clock change folds onto one minute fire once each, but
    // name one slot; keep both, as both jobs run.
    return slots;
}

SlotTime slot_at_or_before(SlotTime now, int hour, int minute) {
    const SlotTime today = daily_fire_time(now, hour, minute);
    if (today <= now) return today;
    return daily_fire_time(today - std::chrono::hours(24), hour, minute);
}

}  // namespace jestrel
