#pragma once

// The command groups of `jestrel`, one source file each.
#include "jestrel/cli/cli.h"
#include "jestrel/cli/args.h"

#include <vector>

namespace jestrel::cli {

struct CliContext {
    CliStreams& io;
};

Command config_command();
Command secrets_command();
Command score_command();
std::vector<Command> pipeline_commands();
std::vector<Command> account_commands();

}  // namespace jestrel::cli
