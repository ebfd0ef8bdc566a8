#pragma once

// The command groups of `jestrel`, one source file each.
#include "jestrel/cli/cli.h"
#include "jestrel/cli/args.h"

#include <vector>

namespace jestrel::cli {

struct CliContext {
    CliStreams& io;
    bool colour = false;  // paint verdicts and failed results
};

// The "--json" flag of the commands that can print one JSON document for scripts.
inline Option json_option() { return {"--json", "", "print one JSON document instead of lines"}; }

Command config_command();
Command secrets_command();
Command score_command();
std::vector<Command> pipeline_commands();
std::vector<Command> account_commands();

}  // namespace jestrel::cli
