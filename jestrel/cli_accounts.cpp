// The account commands of `jestrel` (being written).
#include "jestrel/cli_commands.h"

namespace jestrel::cli {
std::vector<Command> account_commands() { return {}; }
}  // namespace jestrel::cli
