#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// A small argument parser for `jestrel`: nested commands, positionals, options
// with values or as flags, integer checks and fixed choices, help screens.
namespace jestrel::cli {

enum class ValueType { Text, Integer };

struct Positional {
    std::string name;
    std::string help;
    ValueType type = ValueType::Text;
    bool required = true;
};

struct Option {
    std::string name;     // "--style"
    std::string metavar;  // empty for a flag
    std::string help;
    ValueType type = ValueType::Text;
    std::vector<std::string> choices;  // empty: any value
    std::optional<std::string> default_value;
};

struct ParsedArgs;
struct CliContext;
using Handler = std::function<int(const ParsedArgs&, CliContext&)>;

struct Command {
    std::string name;
    std::string help;
    std::vector<Positional> positionals;
    std::vector<Option> options;
    std::vector<Command> subcommands;  // a command with subcommands needs one of them
    Handler handler;
};

struct ParsedArgs {
    std::vector<std::string> path;  // names of the commands chosen, outermost first
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool has(const std::string& name) const { return values.count(name) > 0; }
    const std::string& text(const std::string& name) const { return values.at(name); }
    long long integer(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.count(name) > 0; }
};

struct ParseResult {
    enum class Kind { Run, Help, Error } kind = Kind::Error;
    ParsedArgs args;
    const Command* command = nullptr;  // the innermost command chosen
    std::string output;                // help screen, or usage plus error line
};

ParseResult parse(const Command& program, const std::vector<std::string>& argv);

// Thrown by a handler for arguments that parse but do not go together; the run
// ends like a parse error: usage, the message, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The usage line of the command reached by `path` (names below the program).
std::string usage_for(const Command& program, const std::vector<std::string>& path);

std::string usage_line(const Command& program, const std::vector<const Command*>& chain);
std::string help_screen(const Command& program, const std::vector<const Command*>& chain);

}  // namespace jestrel::cli
