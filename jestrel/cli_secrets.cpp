#include "jestrel/cli_commands.h"

namespace jestrel::cli {

Command secrets_command() {
    Command command;
    command.name = "secrets";
    command.help = "list, store and import keys and tokens";
    return command;
}

}  // namespace jestrel::cli
