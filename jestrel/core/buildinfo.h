#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Which build is this, exactly? Source builds answer with a live fingerprint of
// the code; installed builds with the stamp written when they were installed.
namespace jestrel::buildinfo {

inline constexpr const char* STAMP_NAME = "_build_stamp.txt";

// The program's own sources and the folder that holds them and the entry point.
const std::filesystem::path& PACKAGE_ROOT();
const std::filesystem::path& PROJECT_ROOT();

// How the running executable was laid out on disk.
struct RunLayout {
    bool installed = false;
    std::filesystem::path assets_root;  // ASSETS_ROOT of the settings module
    std::filesystem::path stamp_dir;    // where the build stamp lives
};

// Decides the layout from the executable's path: an installed build keeps its data
// in a resource folder beside its bin folder (or, lacking one, a stamp beside the
// executable); anything else runs from the source tree.
RunLayout detect_run_layout(const std::filesystem::path& executable, const std::filesystem::path& project_root);

// The layout of this process, computed once.
const RunLayout& run_layout();

bool installed_build();

// SHA-256 over the paths and bytes of every source file under `package_root`
// (and the entry point in `project_root`); the first 12 hex digits.
std::string source_fingerprint(const std::filesystem::path& package_root, const std::filesystem::path& project_root);
std::string source_fingerprint();

using Stamp = std::map<std::string, std::string>;

Stamp read_stamp(const std::filesystem::path& directory);
Stamp read_stamp();

// Writes "built" and "fingerprint" to STAMP_NAME in `directory` (default
// PACKAGE_ROOT) and returns what it wrote. Build tooling only.
Stamp write_stamp(const std::optional<std::filesystem::path>& directory = std::nullopt);

// "source build {fingerprint}" or "build {fingerprint} ({built})".
std::string describe(const RunLayout& layout);
std::string describe();

// "Jestrel AI 1.0.4 (source build ...)": what both programs print for --version.
std::string version_line();

// The running program never judges its own staleness; the build tooling does.
bool is_stale();

}  // namespace jestrel::buildinfo
