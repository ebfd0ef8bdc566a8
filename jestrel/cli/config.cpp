#include <ostream>

#include "jestrel/cli/commands.h"
#include "jestrel/core/config.h"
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

int set_setting(const ParsedArgs& args, CliContext& context) {
    const std::string& key = args.text("KEY");
    Settings settings = Settings::load();
    settings.set(key, value_from_argument(args.text("VALUE")));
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
