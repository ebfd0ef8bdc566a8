#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace jestrel {

// The streams a command-line run talks through; tests pass string streams.
struct CliStreams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool in_is_terminal = false;   // hide typed secrets when true
    bool out_is_terminal = false;  // colour by default when true
};

// Runs one `jestrel` command. `args` excludes the program name.
// Returns the exit status: 0 done, 1 failure (message on err), 2 bad arguments.
int run_cli(const std::vector<std::string>& args, CliStreams io);
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jestrel
