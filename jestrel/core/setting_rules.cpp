#include "jestrel/core/setting_rules.h"

#include <algorithm>

namespace jestrel {

const std::vector<SettingRule> SETTING_RULES = {
    {"ai_provider", SettingKind::Word, 0, 0, {"auto", "ollama", "openai", "anthropic", "offline"}},
    {"ollama_model", SettingKind::Text},
    {"local_ai_url", SettingKind::Text},
    {"openai_model", SettingKind::Text},
    {"anthropic_model", SettingKind::Text},
    {"elevenlabs_voice_id", SettingKind::Text},
    {"jokes_per_day", SettingKind::Integer, 1, 10},
    {"post_times", SettingKind::Times},
    {"styles", SettingKind::Styles},
    {"approval_mode", SettingKind::Word, 0, 0, {"manual", "auto"}},
    {"min_jestrel_score", SettingKind::Integer, 0, 40},
    {"punch_up", SettingKind::Switch},
    {"punch_up_pool", SettingKind::Integer, 1, 10},
    {"enabled_platforms", SettingKind::Words, 0, 0, {"twitter", "facebook", "instagram", "threads"}},
    {"dry_run", SettingKind::Switch},
    {"hashtags", SettingKind::Text},
    {"image_mode", SettingKind::Word, 0, 0, {"ai", "card", "off"}},
    {"image_model", SettingKind::Text},
    {"image_look", SettingKind::Word, 0, 0, {"cartoon", "photoreal"}},
    {"image_size", SettingKind::Word, 0, 0, {"1K", "2K", "4K"}},
    {"image_host", SettingKind::Word, 0, 0, {"imgbb", "none"}},
    {"auto_image_on_approve", SettingKind::Switch},
    {"learn_threshold", SettingKind::Switch},
    {"pinned_styles", SettingKind::Styles},
};

const SettingRule* setting_rule(std::string_view key) {
    for (const SettingRule& rule : SETTING_RULES)
        if (rule.key == key) return &rule;
    return nullptr;
}

namespace {

std::string quoted_list(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + "\"" + std::string(words[i]) + "\"";
    return out;
}

bool is_time_of_day(const Json& entry) {
    if (!entry.is_string()) return false;
    const std::string& text = entry.get_ref<const std::string&>();
    if (text.size() != 5 || text[2] != ':') return false;
    for (std::size_t i : {0u, 1u, 3u, 4u})
        if (text[i] < '0' || text[i] > '9') return false;
    return std::stoi(text.substr(0, 2)) < 24 && std::stoi(text.substr(3, 2)) < 60;
}

bool is_one_of(const Json& value, const std::vector<std::string_view>& words) {
    return value.is_string() && std::find(words.begin(), words.end(), value.get<std::string>()) != words.end();
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string> setting_problem(const SettingRule& rule, const Json& value) {
    const std::string key(rule.key);
    switch (rule.kind) {
    case SettingKind::Switch:
        if (!value.is_boolean()) return key + " is on or off: give true or false";
        break;
    case SettingKind::Integer:
        if (!value.is_number_integer() || value.get<long long>() < rule.low || value.get<long long>() > rule.high)
            return key + " is a whole number from " + std::to_string(rule.low) + " to " + std::to_string(rule.high);
        break;
    case SettingKind::Times:
        if (!value.is_array() || !std::all_of(value.begin(), value.end(), is_time_of_day))
            return key + " is a list of 24-hour times, like '[\"10:00\", \"14:30\"]'";
        break;
    case SettingKind::Word:
        if (!is_one_of(value, rule.words)) return key + " is one of " + quoted_list(rule.words);
        break;
    case SettingKind::Words:
        if (!value.is_array() ||
            !std::all_of(value.begin(), value.end(), [&](const Json& entry) { return is_one_of(entry, rule.words); }))
            return key + " is a list of " + quoted_list(rule.words) + ", like '[\"" + std::string(rule.words.front()) +
                   "\"]'";
        break;
    case SettingKind::Styles:
        if (!value.is_array() ||
            !std::all_of(value.begin(), value.end(), [](const Json& entry) { return entry.is_string(); }))
            return key + " is a list of joke styles, like '[\"one_liner\", \"tech\"]'";
        break;
    case SettingKind::Text:
        if (!value.is_string()) return key + " is a text";
        break;
    }
    return std::nullopt;
}

std::vector<std::string> nearest_setting_keys(std::string_view key) {
    std::vector<std::pair<std::size_t, std::string_view>> ranked;
    for (const SettingRule& rule : SETTING_RULES) {
        const bool part = !key.empty() && rule.key.find(key) != std::string_view::npos;
        const std::size_t distance = part ? 0 : edit_distance(key, rule.key);
        if (part || distance <= std::max<std::size_t>(2, rule.key.size() / 3)) ranked.emplace_back(distance, rule.key);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) keys.emplace_back(ranked[i].second);
    return keys;
}

}  // namespace jestrel
