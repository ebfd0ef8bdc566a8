#include <ostream>

#include "jestrel/cli/commands.h"
#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/config.h"
#include "jestrel/core/setting_rules.h"
#include "jestrel/core/errors.h"

namespace jestrel::cli {

namespace {

std::string as_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

int list_settings(const ParsedArgs&, CliContext& context) {
    const Json values = Settings::load().values();
    for (const auto& [key, value] : values.items())
        context.io.out << key << " = " << as_json(value) << "\n";
    return 0;
}

int get_setting(const ParsedArgs& args, CliContext& context) {
    context.io.out << as_json(Settings::load().get(args.text("KEY"))) << "\n";
    return 0;
}

// VALUE is taken as JSON when it parses (true, 5, ["a"], "quoted"), else as text.
Json value_from_argument(const std::string& argument) {
    Json parsed = Json::parse(argument, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Json(argument);
    return parsed;
}

// A setting the program does not know is most likely a typo: refused, with the
// keys it resembles, before it can sit unused in the file.
const SettingRule& known_setting(const std::string& key) {
    if (const SettingRule* rule = setting_rule(key)) return *rule;
    const std::vector<std::string> near = nearest_setting_keys(key);
    std::string message = "unknown setting '" + key + "'";
    for (std::size_t i = 0; i < near.size(); ++i) message += (i == 0 ? " (did you mean " : ", ") + near[i];
    if (!near.empty()) message += "?)";
    throw UsageError(message + "; 'jestrel config list' shows them all");
}

void check_value(const SettingRule& rule, const Json& value) {
    if (std::optional<std::string> problem = setting_problem(rule, value)) throw UsageError(*problem);
    if (rule.kind != SettingKind::Styles) return;
    for (const Json& style : value)
        if (!is_style(style.get<std::string>()))
            throw UsageError("unknown style '" + style.get<std::string>() + "' (the styles: " +
                             [] {
                                 std::string keys;
                                 for (const std::string& key : style_keys_sorted()) keys += (keys.empty() ? "" : ", ") + key;
                                 return keys;
                             }() +
                             ")");
}

int set_setting(const ParsedArgs& args, CliContext& context) {
    const std::string& key = args.text("KEY");
    const Json value = value_from_argument(args.text("VALUE"));
    check_value(known_setting(key), value);
    Settings settings = Settings::load();
    settings.set(key, value);
    settings.save();
    context.io.out << key << " = " << as_json(settings.get(key)) << "\n";
    return 0;
}

int reset_setting(const ParsedArgs& args, CliContext& context) {
    const std::string& key = args.text("KEY");
    Settings settings = Settings::load();
    if (auto it = DEFAULT_SETTINGS.find(key); it != DEFAULT_SETTINGS.end()) {
        settings.set(key, *it);
        settings.save();
        context.io.out << key << " = " << as_json(*it) << "\n";
        return 0;
    }
    if (!settings.remove(key)) throw JestrelError("unknown setting '" + key + "'");
    settings.save();
    context.io.out << "removed " << key << " (it has no default)\n";
    return 0;
}

}  // namespace

Command config_command() {
    Command list{"list", "print every setting as key = value", {}, {}, {}, list_settings};
    Command get{"get", "print one setting as JSON", {{"KEY", "setting key"}}, {}, {}, get_setting};
    Command set{"set",
                "store a setting (VALUE as JSON when it parses, else as text)",
                {{"KEY", "setting key"}, {"VALUE", "new value"}},
                {},
                {},
                set_setting};
    Command reset{"reset", "put a setting's default back", {{"KEY", "setting key"}}, {}, {}, reset_setting};
    return Command{"config", "show and change settings", {}, {}, {list, get, set, reset}, nullptr};
}

}  // namespace jestrel::cli
