// The `jestrel` command line: every behaviour lives in the core library.
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "jestrel/cli/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return jestrel::run_cli(args, {std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1});
}
