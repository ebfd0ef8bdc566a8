#include "tests/support/temp_home.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "jestrel/core/config.h"
#include "jestrel/core/logging.h"

namespace jestrel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "jestrel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_value_ = true;
        old_value_ = old;
    }
    if (value)
        ::setenv(name_.c_str(), value, 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_value_)
        ::setenv(name_.c_str(), old_value_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TempHomeTest::TempHomeTest()
    : env_("JESTREL_HOME", dir_.path().c_str()),
      keyring_service_("JESTREL_KEYRING_SERVICE", ("JestrelAI-test-" + dir_.path().filename().string()).c_str()) {
    reset_app_paths_for_testing();
}

TempHomeTest::~TempHomeTest() { reset_app_paths_for_testing(); }

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    env_.emplace("TZ", zone);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    env_.reset();  // TZ as it was, before the library reads it again
    ::tzset();
}

ScopedTestLog::ScopedTestLog(const fs::path& file) { logging::configure_logging_to(file); }

ScopedTestLog::~ScopedTestLog() { logging::reset_logging_for_testing(); }

void save_settings(const Json& changes) {
    Settings settings = Settings::load();
    for (const auto& [key, value] : changes.items()) settings.set(key, value);
    settings.save();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace jestrel::testing
