#include "tests/cli/cli_support.h"

#include <sstream>

#include "jestrel/cli/cli.h"

namespace jestrel::testing {

CliRun run_cli_captured(const std::vector<std::string>& args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = run_cli(args, CliStreams{in, out, err, false});
    return {status, out.str(), err.str()};
}

}  // namespace jestrel::testing
