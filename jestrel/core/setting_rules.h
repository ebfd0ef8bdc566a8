#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"

// What each stored setting may hold, beside its default. The command line checks
// `config set` against these; the window's fields carry their own ranges.
namespace jestrel {

enum class SettingKind {
    Switch,   // true or false
    Integer,  // a whole number in [low, high]
    Times,    // a list of 24-hour "HH:MM" times
    Word,     // one of `words`
    Words,    // a list, each one of `words`
    Styles,   // a list of joke style keys (the comedy module knows them)
    Text,     // any text
};

struct SettingRule {
    std::string_view key;
    SettingKind kind;
    long long low = 0;
    long long high = 0;
    std::vector<std::string_view> words = {};
};

extern const std::vector<SettingRule> SETTING_RULES;

// The rule of a key of DEFAULT_SETTINGS; nullptr for any other key.
const SettingRule* setting_rule(std::string_view key);

// Nothing when `value` suits the rule, else one sentence that names what is
// allowed. Style keys are checked by the caller.
std::optional<std::string> setting_problem(const SettingRule& rule, const Json& value);

// Up to three known keys that look like `key` (a typo, a part of a name), best first.
std::vector<std::string> nearest_setting_keys(std::string_view key);

}  // namespace jestrel
