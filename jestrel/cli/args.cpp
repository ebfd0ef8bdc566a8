#include "jestrel/cli/args.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace jestrel::cli {

long long ParsedArgs::integer(const std::string& name) const {
    const std::string& value = values.at(name);
    long long number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

namespace {

bool is_integer(const std::string& value) {
    std::string_view digits = value;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string normalise_integer(const std::string& value) {
    return value.front() == '+' ? value.substr(1) : value;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

std::string option_synopsis(const Option& option) {
    if (option.metavar.empty()) return option.name;
    if (!option.choices.empty()) return option.name + " {" + joined(option.choices, ",") + "}";
    return option.name + " " + option.metavar;
}

std::vector<std::string> names_of(const std::vector<Command>& commands) {
    std::vector<std::string> names;
    for (const auto& c : commands) names.push_back(c.name);
    return names;
}

struct Parser {
    const Command& program;
    std::vector<const Command*> chain;
    ParseResult result;

    ParseResult error(const std::string& message) {
        result.kind = ParseResult::Kind::Error;
        result.output = usage_line(program, chain) + program.name + ": error: " + message + "\n";
        return result;
    }

    std::optional<std::string> check_value(const std::string& what, ValueType type,
                                           const std::vector<std::string>& choices, const std::string& value) {
        if (type == ValueType::Integer && !is_integer(value))
            return "argument " + what + ": invalid int value: '" + value + "'";
        if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end())
            return "argument " + what + ": invalid choice: '" + value + "' (choose from " +
                   joined(choices, ", ") + ")";
        return std::nullopt;
    }

    ParseResult run(const std::vector<std::string>& argv) {
        chain.push_back(&program);
        std::size_t positional_index = 0;
        bool only_positionals = false;
        for (std::size_t i = 0; i < argv.size(); ++i) {
            const Command& current = *chain.back();
            const std::string& arg = argv[i];
            if (!only_positionals && arg == "--") {
                only_positionals = true;
                continue;
            }
            if (!only_positionals && (arg == "-h" || arg == "--help")) {
                result.kind = ParseResult::Kind::Help;
                result.output = help_screen(program, chain);
                return result;
            }
            if (!only_positionals && arg.size() > 1 && arg[0] == '-' && !is_integer(arg)) {
                std::string name = arg, inline_value;
                bool has_inline = false;
                if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
                    name = arg.substr(0, eq);
                    inline_value = arg.substr(eq + 1);
                    has_inline = true;
                }
                auto option = std::find_if(current.options.begin(), current.options.end(),
                                           [&](const Option& o) { return o.name == name; });
                if (option == current.options.end()) return error("unrecognized arguments: " + arg);
                if (option->metavar.empty()) {
                    if (has_inline) return error("argument " + name + ": ignored explicit argument '" +
                                                 inline_value + "'");
                    result.args.flags.insert(option->name);
                    continue;
                }
                if (!has_inline) {
                    if (i + 1 >= argv.size()) return error("argument " + name + ": expected one argument");
                    inline_value = argv[++i];
                }
                if (auto problem = check_value(name, option->type, option->choices, inline_value))
                    return error(*problem);
                result.args.values[option->name] =
                    option->type == ValueType::Integer ? normalise_integer(inline_value) : inline_value;
                continue;
            }
            if (!current.subcommands.empty()) {
                auto sub = std::find_if(current.subcommands.begin(), current.subcommands.end(),
                                        [&](const Command& c) { return c.name == arg; });
                if (sub == current.subcommands.end())
                    return error("argument command: invalid choice: '" + arg + "' (choose from " +
                                 joined(names_of(current.subcommands), ", ") + ")");
                chain.push_back(&*sub);
                result.args.path.push_back(sub->name);
                positional_index = 0;
                continue;
            }
            if (positional_index >= current.positionals.size()) return error("unrecognized arguments: " + arg);
            const Positional& positional = current.positionals[positional_index++];
            if (auto problem = check_value(positional.name, positional.type, {}, arg)) return error(*problem);
            result.args.values[positional.name] =
                positional.type == ValueType::Integer ? normalise_integer(arg) : arg;
        }

        const Command& chosen = *chain.back();
        if (!chosen.subcommands.empty()) return error("the following arguments are required: command");
        std::vector<std::string> missing;
        for (std::size_t p = positional_index; p < chosen.positionals.size(); ++p)
            if (chosen.positionals[p].required) missing.push_back(chosen.positionals[p].name);
        if (!missing.empty()) return error("the following arguments are required: " + joined(missing, ", "));
        for (const Option& option : chosen.options)
            if (option.default_value && !result.args.values.count(option.name))
                result.args.values[option.name] = *option.default_value;
        result.kind = ParseResult::Kind::Run;
        result.command = &chosen;
        return result;
    }
};

}  // namespace

ParseResult parse(const Command& program, const std::vector<std::string>& argv) {
    Parser parser{program, {}, {}};
    return parser.run(argv);
}

std::string usage_line(const Command& program, const std::vector<const Command*>& chain) {
    std::string line = "usage: " + program.name;
    for (std::size_t i = 1; i < chain.size(); ++i) line += " " + chain[i]->name;
    const Command& last = chain.empty() ? program : *chain.back();
    line += " [-h]";
    for (const Option& option : last.options) line += " [" + option_synopsis(option) + "]";
    for (const Positional& positional : last.positionals)
        line += positional.required ? " " + positional.name : " [" + positional.name + "]";
    if (!last.subcommands.empty()) line += " {" + joined(names_of(last.subcommands), ",") + "} ...";
    return line + "\n";
}

std::string usage_for(const Command& program, const std::vector<std::string>& path) {
    std::vector<const Command*> chain{&program};
    for (const std::string& name : path) {
        const auto& subs = chain.back()->subcommands;
        auto it = std::find_if(subs.begin(), subs.end(), [&](const Command& c) { return c.name == name; });
        if (it == subs.end()) break;
        chain.push_back(&*it);
    }
    return usage_line(program, chain);
}

std::string help_screen(const Command& program, const std::vector<const Command*>& chain) {
    const Command& last = chain.empty() ? program : *chain.back();
    std::ostringstream out;
    out << usage_line(program, chain) << "\n" << last.help << "\n";
    auto row = [&](const std::string& left, const std::string& right) {
        out << "  " << left;
        if (left.size() < 22)
            out << std::string(22 - left.size(), ' ');
        else
            out << "\n  " << std::string(22, ' ');
        out << right << "\n";
    };
    if (!last.positionals.empty()) {
        out << "\npositional arguments:\n";
        for (const Positional& p : last.positionals) row(p.name, p.help);
    }
    if (!last.subcommands.empty()) {
        out << "\ncommands:\n";
        for (const Command& c : last.subcommands) row(c.name, c.help);
    }
    out << "\noptions:\n";
    row("-h, --help", "show this help message and exit");
    for (const Option& option : last.options) {
        std::string help = option.help;
        if (option.default_value) help += " (default: " + *option.default_value + ")";
        row(option_synopsis(option), help);
    }
    return out.str();
}

}  // namespace jestrel::cli
