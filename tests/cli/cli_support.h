#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace jestrel::testing {

// What one run of the command line printed and returned.
struct CliRun {
    int status;
    std::string out, err;
};

// Runs the command line in this process as a script would (no terminal), with
// `input` as its standard input.
CliRun run_cli_captured(const std::vector<std::string>& args, const std::string& input = "");

// A test of the command line: a home of its own, and commands run in process.
class CliHomeTest : public TempHomeTest {
protected:
    static CliRun run(const std::vector<std::string>& args, const std::string& input = "") {
        return run_cli_captured(args, input);
    }
};

}  // namespace jestrel::testing
