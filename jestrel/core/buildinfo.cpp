#include "jestrel/core/buildinfo.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include <QByteArray>
#include <QCryptographicHash>

#include "jestrel/core/branding.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/text.h"

namespace jestrel::buildinfo {
namespace fs = std::filesystem;

const fs::path& PROJECT_ROOT() {
    static const fs::path root = fs::path(JESTREL_PROJECT_ROOT);
    return root;
}

const fs::path& PACKAGE_ROOT() {
    static const fs::path root = PROJECT_ROOT() / "jestrel";
    return root;
}

// ---- Run layout ----

RunLayout detect_run_layout(const fs::path& executable, const fs::path& project_root) {
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(executable, ec);
    if (ec) exe = executable;
    const fs::path exe_dir = exe.parent_path();

    RunLayout layout;
    const fs::path resource_dir = (exe_dir / JESTREL_RESOURCE_RELDIR).lexically_normal();
    if (fs::is_directory(resource_dir, ec)) {
        layout.installed = true;
        layout.assets_root = layout.stamp_dir = resource_dir;
    } else if (fs::is_regular_file(exe_dir / STAMP_NAME, ec)) {
        layout.installed = true;
        layout.assets_root = layout.stamp_dir = exe_dir;
    } else {
        layout.assets_root = project_root;
        layout.stamp_dir = project_root / "jestrel";
    }
    return layout;
}

const RunLayout& run_layout() {
    static const RunLayout layout = [] {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return detect_run_layout(ec ? fs::path() : exe, PROJECT_ROOT());
    }();
    return layout;
}

bool installed_build() { return run_layout().installed; }

// ---- Fingerprint ----

namespace {

bool is_source_file(const fs::path& path) {
    static const std::array<std::string_view, 5> suffixes = {".h", ".hpp", ".cpp", ".cc", ".c"};
    const std::string ext = path.extension().string();
    return path.filename() == "CMakeLists.txt" ||
           std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end();
}

std::vector<fs::path> source_files(const fs::path& package_root) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(package_root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec)) {
            // Editor and tool caches hold generated files, not code.
            if (name.starts_with(".")) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && is_source_file(it->path())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());  // path order compares component by component
    return files;
}

}  // namespace

std::string source_fingerprint(const fs::path& package_root, const fs::path& project_root) {
    std::vector<fs::path> files = source_files(package_root);
    std::error_code ec;
    for (const char* entry : {"main.cpp"})
        if (fs::is_regular_file(project_root / entry, ec)) files.push_back(project_root / entry);

    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const fs::path& file : files) {
        const std::string relative = file.lexically_relative(project_root).generic_string();
        hash.addData(QByteArrayView(relative.data(), qsizetype(relative.size())));
        if (const auto bytes = read_file(file)) hash.addData(QByteArrayView(bytes->data(), qsizetype(bytes->size())));
    }
    // The first six bytes in hex: enough to tell builds apart at a glance.
    return hash.result().first(6).toHex().toStdString();
}

std::string source_fingerprint() { return source_fingerprint(PACKAGE_ROOT(), PROJECT_ROOT()); }

// ---- Stamp ----

Stamp read_stamp(const fs::path& directory) {
    Stamp stamp;
    const auto content = read_file(directory / STAMP_NAME, 1u << 20);
    if (!content) return stamp;
    for (const std::string& line : text::split_lines(text::drop_invalid_utf8(*content))) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        stamp[text::trim(line.substr(0, eq))] = text::trim(line.substr(eq + 1));
    }
    return stamp;
}

Stamp read_stamp() { return read_stamp(run_layout().stamp_dir); }

Stamp write_stamp(const std::optional<fs::path>& directory) {
    const fs::path target = directory.value_or(PACKAGE_ROOT());
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char built[32];
    std::strftime(built, sizeof built, "%Y-%m-%d %H:%M UTC", &utc);

    Stamp stamp{{"built", built}, {"fingerprint", source_fingerprint()}};
    write_file_atomically(target / STAMP_NAME,
                          "built=" + stamp["built"] + "\nfingerprint=" + stamp["fingerprint"] + "\n");
    return stamp;
}

std::string describe(const RunLayout& layout) {
    if (!layout.installed) return "source build " + source_fingerprint();
    const Stamp stamp = read_stamp(layout.stamp_dir);
    const auto value = [&](const char* key, const char* placeholder) {
        auto it = stamp.find(key);
        return it != stamp.end() && !it->second.empty() ? it->second : std::string(placeholder);
    };
    return "build " + value("fingerprint", "????????") + " (" + value("built", "unknown date") + ")";
}

std::string describe() { return describe(run_layout()); }

std::string version_line() {
    return std::string(brand::APP_NAME) + " " + std::string(brand::VERSION) + " (" + describe() + ")";
}

bool is_stale() { return false; }

}  // namespace jestrel::buildinfo
