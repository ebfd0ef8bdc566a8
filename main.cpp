// `jestrel-ai`, the desktop program: every behaviour lives in the ui library.
#include "jestrel/ui/startup.h"

int main(int argc, char** argv) { return jestrel::ui::run_desktop(argc, argv); }
