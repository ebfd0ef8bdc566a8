#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "jestrel/core/engagement_store.h"
#include "jestrel/pipeline/style_learning.h"

// What a scheduled beat will do, decided from plain data: the postable jokes,
// the settings that govern beats and the time of the slot. The beat itself and
// the rehearsal of the schedule both decide through these functions, so what a
// rehearsal shows is what the beats then do.
namespace jestrel {

using SlotTime = std::chrono::system_clock::time_point;

// The styles beats write and post in: the `styles` setting's known style keys,
// or the default style when none is left.
std::vector<std::string> configured_styles(const SharedSettings& settings);

// How often beats now pick each of `styles`, learnt from the audience's
// readings (learn_styles). Empty when the readings cannot be read: the failure
// is logged and beat_style_for then weighs every style alike.
std::vector<StyleRecord> learned_style_shares(const SharedSettings& settings, const std::vector<std::string>& styles,
                                              const EngagementStore& store, std::time_t now);

// The style of the fresh batch a beat writes when no approved joke is left: a
// draw among `styles` by their learnt pick shares (alike when `learned` is
// empty), seeded from the slot's local date and time, so that a rehearsal can
// tell in advance what the beat will write. This is the one place where the
// style of a beat's batch is chosen.
std::string beat_style_for(SlotTime slot, const std::vector<std::string>& styles,
                           const std::vector<StyleRecord>& learned = {});

// The settings a beat's choice depends on.
struct BeatRules {
    std::vector<std::string> styles;
    bool manual_approval = true;   // fresh jokes wait for a person
    int misses_to_set_aside = 3;   // beats in a row refused everywhere before a joke is passed over
    std::vector<StyleRecord> learned;  // learned_style_shares; empty: every style alike

    static BeatRules from(const SharedSettings& settings, int misses_to_set_aside);
};

// What one beat will do.
struct BeatChoice {
    // The joke the beat posts: the first of `candidates` the rules allow.
    std::optional<JokeRow> joke;
    // Set when no approved joke is left: the style of the batch written first.
    std::optional<std::string> fresh_style;
    // The batch would wait for review, so the slot posts nothing.
    bool stopped_by_manual_approval = false;
};

// The beat's decision. `candidates` come in the database's postable order
// (JestrelDatabase::postable_jokes); `taken` holds ids that earlier slots of a
// rehearsal have already used up.
BeatChoice plan_beat(const std::vector<PostableJoke>& candidates, const BeatRules& rules, SlotTime slot,
                     const std::set<long long>& taken = {});

// ---- The daily schedule ----

// "HH:MM" with blanks allowed around the numbers; nullopt unless both are whole
// numbers in range.
std::optional<std::pair<int, int>> parse_post_time(const std::string& entry);

// The post times the scheduler takes from the settings, as written (invalid
// ones included): `post_times` when it is a non-empty list, else the preset for
// `jokes_per_day`.
std::vector<std::string> configured_post_times(const SharedSettings& settings);

// The valid times of `configured_post_times` as (hour, minute), each once,
// earliest first.
std::vector<std::pair<int, int>> daily_slots(const SharedSettings& settings);

// Every slot after `now` and at most `days` days later, in local time, earliest
// first.
std::vector<SlotTime> upcoming_slots(const std::vector<std::pair<int, int>>& daily, SlotTime now, int days);

// The slot a beat that starts at `now` belongs to: the latest local time
// hour:minute at or before `now` (a beat may start late, within its grace time).
SlotTime slot_at_or_before(SlotTime now, int hour, int minute);

}  // namespace jestrel
