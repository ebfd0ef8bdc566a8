// Writes the build stamp into an installed build's resource folder.
// Run by `cmake --install`; never shipped.
#include <cstdio>
#include <exception>

#include "jestrel/core/buildinfo.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: jestrel-stamp DIRECTORY\n");
        return 2;
    }
    try {
        const auto stamp = jestrel::buildinfo::write_stamp(std::filesystem::path(argv[1]));
        std::printf("stamped %s: fingerprint=%s built=%s\n", argv[1], stamp.at("fingerprint").c_str(),
                    stamp.at("built").c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jestrel-stamp: %s\n", e.what());
        return 1;
    }
}
