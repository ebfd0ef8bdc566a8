#pragma once

namespace jestrel::ui {

// The desktop program's entry: everything `jestrel-ai` does between its
// arguments and its exit code.
int run_desktop(int argc, char** argv);

}  // namespace jestrel::ui
