#pragma once

// The command groups of `jestrel`, one source file each.
#include "jestrel/cli/cli.h"
#include "jestrel/cli/args.h"

#include <ostream>
#include <vector>

#include "jestrel/core/config.h"

namespace jestrel::cli {

struct CliContext {
    CliStreams& io;
    bool colour = false;  // paint verdicts and failed results
};

// The "--json" flag of the commands that can print one JSON document for scripts,
// and the document itself, indented, on standard output.
inline Option json_option() { return {"--json", "", "print one JSON document instead of lines"}; }
inline void print_json(const Json& document, CliContext& context) {
    context.io.out << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

Command config_command();
Command secrets_command();
Command score_command();
std::vector<Command> pipeline_commands();
std::vector<Command> account_commands();
std::vector<Command> engagement_commands();
// `schedule --rehearse`.
int rehearse(const ParsedArgs& args, CliContext& context);

}  // namespace jestrel::cli
