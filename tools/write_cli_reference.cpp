// Writes two files about `jestrel` from the program's own help screens and tables,
// so that neither can drift from what the program accepts:
//   - the bash completion: commands, options, choices, setting keys, secret names,
//     platform names and file names where an argument is a file;
//   - the COMMANDS section of the manual page (a help2man include file), one
//     sub-section per command with its usage, arguments and options.
// Run by the build; never shipped.
//   jestrel-cli-reference COMPLETION_FILE MAN_INCLUDE_FILE
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jestrel/cli/cli.h"
#include "jestrel/core/config.h"

namespace {

using Words = std::vector<std::string>;

struct Option {
    std::string name;
    bool takes_value = false;
    Words choices;
};

struct Node {
    std::string path;  // command names below the program, joined by blanks
    std::string help;  // the help screen
    Words commands;
    std::vector<Option> options;
    Words positionals;  // argument names, in order
};

std::string joined(const Words& words, const char* separator = " ") {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
    return out;
}

Words split(const std::string& text, char separator) {
    Words out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, separator))
        if (!item.empty()) out.push_back(item);
    return out;
}

// The help screen of `jestrel PATH... --help`.
std::string help_of(const Words& path) {
    Words args = path;
    args.push_back("--help");
    std::ostringstream out, err;
    if (jestrel::run_cli(args, out, err) != 0)
        throw std::runtime_error("jestrel " + joined(args) + " failed: " + err.str());
    return out.str();
}

// The first line of a help screen without "usage: jestrel PATH...".
std::string usage_tail(const Words& path, const std::string& help) {
    const std::string line = help.substr(0, help.find('\n'));
    const std::string prefix = "usage: jestrel" + (path.empty() ? "" : " " + joined(path));
    if (!line.starts_with(prefix)) throw std::runtime_error("unexpected usage line: " + line);
    return line.substr(prefix.size());
}

// Reads "[-h] [--style {a,b}] [--count N] [--force] KEY [TEXT] {sub,...} ...".
Node parse_usage(const Words& path, const std::string& usage) {
    Node node;
    node.path = joined(path);
    node.options.push_back({"--help"});
    std::size_t i = 0;
    while (i < usage.size()) {
        if (usage[i] == ' ') {
            ++i;
            continue;
        }
        const char open = usage[i];
        const char close = open == '[' ? ']' : open == '{' ? '}' : ' ';
        std::size_t end = usage.find(close, i + 1);
        if (end == std::string::npos) end = usage.size();
        const std::string inner = open == '[' || open == '{' ? usage.substr(i + 1, end - i - 1)
                                                              : usage.substr(i, end - i);
        i = end + (open == '[' || open == '{' ? 1 : 0);
        if (open == '{') {
            node.commands = split(inner, ',');
        } else if (inner == "..." || inner == "-h") {
        } else if (inner.starts_with("-")) {
            Option option;
            const auto blank = inner.find(' ');
            option.name = inner.substr(0, blank);
            option.takes_value = blank != std::string::npos;
            if (option.takes_value && inner[blank + 1] == '{') {
                const std::string list = inner.substr(blank + 2);
                option.choices = split(list.substr(0, list.find('}')), ',');
            }
            node.options.push_back(option);
        } else {
            node.positionals.push_back(inner);
        }
    }
    return node;
}

void walk(const Words& path, std::vector<Node>& nodes) {
    const std::string help = help_of(path);
    nodes.push_back(parse_usage(path, usage_tail(path, help)));
    nodes.back().help = help;
    const Words commands = nodes.back().commands;
    for (const std::string& command : commands) {
        Words below = path;
        below.push_back(command);
        walk(below, nodes);
    }
}

// What an argument or option value of this name is completed with.
std::string kind_of(const std::string& name) {
    static const std::map<std::string, std::string> kinds = {
        {"KEY", "settings"}, {"NAME", "secrets"}, {"PLATFORM", "platforms"},
        {"FILE", "file"},    {"PATH", "file"},    {"DIR", "file"},
    };
    auto it = kinds.find(name);
    return it == kinds.end() ? "-" : it->second;
}

std::string script(const std::vector<Node>& nodes) {
    Words settings;
    for (const auto& item : jestrel::DEFAULT_SETTINGS.items()) settings.push_back(item.key());

    std::ostringstream out;
    out << "# bash completion for jestrel                              -*- shell-script -*-\n"
           "# Written by the build from the program's own command tree; do not edit.\n"
           "\n"
           "_jestrel_words() {\n"
           "    case $1 in\n"
        << "        settings) echo \"" << joined(settings) << "\" ;;\n"
        << "        secrets) echo \"" << joined(jestrel::ALL_SECRET_NAMES) << "\" ;;\n"
        << "        platforms) echo \"" << joined(jestrel::CONNECTOR_PLATFORMS) << "\" ;;\n"
        << "    esac\n"
           "}\n"
           "\n"
           "# $1: the command path, $2: commands, options, valued (options that take a\n"
           "# value), positionals (what each argument is completed with); or $1: the path\n"
           "# and an option, $2: choices.\n"
           "_jestrel_node() {\n"
           "    case \"$1|$2\" in\n";
    for (const Node& node : nodes) {
        Words options, valued, kinds;
        for (const Option& option : node.options) {
            options.push_back(option.name);
            if (!option.takes_value) continue;
            valued.push_back(option.name);
            const std::string key = node.path.empty() ? option.name : node.path + " " + option.name;
            if (!option.choices.empty())
                out << "        \"" << key << "|choices\") echo \"" << joined(option.choices) << "\" ;;\n";
        }
        for (const std::string& name : node.positionals) kinds.push_back(kind_of(name));
        const auto row = [&](const char* field, const Words& words) {
            if (!words.empty()) out << "        \"" << node.path << "|" << field << "\") echo \"" << joined(words) << "\" ;;\n";
        };
        row("commands", node.commands);
        row("options", options);
        row("valued", valued);
        row("positionals", kinds);
    }
    out << "    esac\n"
           "}\n"
           "\n"
           "_jestrel() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local node='' word i npos=0 only_args=0 option=''\n"
           "    local -a kinds\n"
           "    COMPREPLY=()\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        word=${COMP_WORDS[i]}\n"
           "        if ((!only_args)) && [[ $word == -- ]]; then\n"
           "            only_args=1\n"
           "        elif ((!only_args)) && [[ $word == -* ]]; then\n"
           "            # An option's value follows it, after a blank or an '='.\n"
           "            if [[ \" $(_jestrel_node \"$node\" valued) \" == *\" $word \"* ]]; then\n"
           "                ((i++))\n"
           "                [[ ${COMP_WORDS[i]-} == = ]] && ((i++))\n"
           "            fi\n"
           "        elif [[ \" $(_jestrel_node \"$node\" commands) \" == *\" $word \"* ]]; then\n"
           "            node=${node:+$node }$word\n"
           "            npos=0\n"
           "        else\n"
           "            ((npos++))\n"
           "        fi\n"
           "    done\n"
           "    # Completing an option's value: `--style tech` or `--style=tech`.\n"
           "    if ((!only_args)); then\n"
           "        if [[ $prev == = ]] && ((COMP_CWORD >= 3)); then\n"
           "            option=${COMP_WORDS[COMP_CWORD-2]}\n"
           "        elif [[ $cur == = ]]; then\n"
           "            option=$prev\n"
           "            cur=''\n"
           "        else\n"
           "            option=$prev\n"
           "        fi\n"
           "        if [[ $option == -* && \" $(_jestrel_node \"$node\" valued) \" == *\" $option \"* ]]; then\n"
           "            COMPREPLY=($(compgen -W \"$(_jestrel_node \"${node:+$node }$option\" choices)\" -- \"$cur\"))\n"
           "            return\n"
           "        fi\n"
           "        if [[ $cur == -* ]]; then\n"
           "            COMPREPLY=($(compgen -W \"$(_jestrel_node \"$node\" options)\" -- \"$cur\"))\n"
           "            return\n"
           "        fi\n"
           "    fi\n"
           "    local commands\n"
           "    commands=$(_jestrel_node \"$node\" commands)\n"
           "    if [[ -n $commands ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    read -ra kinds <<< \"$(_jestrel_node \"$node\" positionals)\"\n"
           "    case ${kinds[npos]-} in\n"
           "        file)\n"
           "            compopt -o filenames 2>/dev/null\n"
           "            local IFS=$'\\n'\n"
           "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "            ;;\n"
           "        settings | secrets | platforms)\n"
           "            COMPREPLY=($(compgen -W \"$(_jestrel_words \"${kinds[npos]}\")\" -- \"$cur\"))\n"
           "            ;;\n"
           "    esac\n"
           "}\n"
           "complete -F _jestrel jestrel\n";
    return out.str();
}

// ---- Manual page ----

std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out = "\\&" + out;
    return out;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Long lists of choices may break after their commas.
std::string breakable(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ',' ? std::string(", ") : std::string(1, c);
    return out;
}

// A row of a help screen's argument or option list: "  --count N   how many jokes".
struct Row {
    std::string left;
    std::string right;
};

// One sub-section per command that runs (groups such as `config` show through
// their sub-commands): its usage, what it does, its arguments and options.
std::string commands_section(const std::vector<Node>& nodes) {
    std::ostringstream out;
    out << "[COMMANDS]\n";
    for (const Node& node : nodes) {
        if (node.path.empty() || !node.commands.empty()) continue;
        std::istringstream lines(node.help);
        std::string line, description;
        std::getline(lines, line);
        // "-h" is everywhere; the page says so once.
        std::string usage = trimmed(line.substr(line.find(' ')));
        if (const auto h = usage.find(" [-h]"); h != std::string::npos) usage.erase(h, 5);
        std::vector<Row> rows;
        bool in_list = false;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            if (line.front() != ' ') {
                in_list = line.back() == ':';
                if (!in_list) description += (description.empty() ? "" : " ") + line;
            } else if (in_list && line.starts_with(std::string(24, ' ')) && !rows.empty()) {
                rows.back().right += (rows.back().right.empty() ? "" : " ") + trimmed(line);
            } else if (in_list) {
                const std::string row = line.substr(2);
                const auto gap = row.find("  ");
                rows.push_back({row.substr(0, gap), gap == std::string::npos ? "" : trimmed(row.substr(gap))});
            }
        }
        out << ".SS \"" << roff("jestrel " + node.path) << "\"\n"
            << roff(description) << "\n"
            << ".PP\n"
            << ".B " << roff(breakable(usage)) << "\n";
        for (Row& row : rows) {
            if (row.left.starts_with("-h, --help")) continue;
            out << ".TP\n.B " << roff(breakable(row.left)) << "\n" << roff(row.right) << "\n";
        }
    }
    return out.str();
}

void write_file(const char* path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    if (!file) throw std::runtime_error(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: jestrel-cli-reference COMPLETION_FILE MAN_INCLUDE_FILE\n");
        return 2;
    }
    try {
        std::vector<Node> nodes;
        walk({}, nodes);
        write_file(argv[1], script(nodes));
        write_file(argv[2], commands_section(nodes));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jestrel-cli-reference: %s\n", e.what());
        return 1;
    }
}
