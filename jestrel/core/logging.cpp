#include "jestrel/core/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "jestrel/core/timestamps.h"
#include "jestrel/core/config.h"
#include "jestrel/core/text.h"

namespace jestrel::logging {
namespace fs = std::filesystem;

namespace {

struct FileHandler {
    std::mutex mutex;
    std::optional<fs::path> path;
    std::FILE* file = nullptr;

    void attach(const fs::path& target) {
        if (file) std::fclose(file);
        path = target;
        file = std::fopen(target.c_str(), "ae");  // append, close on exec
    }
};

FileHandler& handler() {
    static FileHandler instance;
    return instance;
}

const char* level_name(Level level) {
    switch (level) {
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    }
    return "INFO";
}

std::string timestamp_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ",%03d", static_cast<int>(millis));
    return local_time_text("%Y-%m-%d %H:%M:%S", seconds) + fraction;
}

}  // namespace

void configure_logging() {
    const fs::path dir = app_paths().LOG_DIR;
    fs::create_directories(dir);
    FileHandler& h = handler();
    std::lock_guard lock(h.mutex);
    if (!h.path) h.attach(dir / "jestrel.log");
}

void configure_logging_to(const fs::path& file) {
    FileHandler& h = handler();
    std::lock_guard lock(h.mutex);
    h.attach(file);
}

void reset_logging_for_testing() {
    FileHandler& h = handler();
    std::lock_guard lock(h.mutex);
    if (h.file) std::fclose(h.file);
    h.file = nullptr;
    h.path.reset();
}

std::optional<fs::path> log_file() {
    FileHandler& h = handler();
    std::lock_guard lock(h.mutex);
    return h.path;
}

std::string format_message(std::string_view pattern, const std::string* args, std::size_t count) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next < count) {
            out += args[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

void write(Level level, std::string_view message) {
    FileHandler& h = handler();
    // One record per line: a service's answer quoted in a message must not be able
    // to start a line of its own or repaint the terminal of whoever reads the log.
    const std::string line =
        timestamp_now() + " " + level_name(level) + " " + text::escape_controls(message) + "\n";
    std::lock_guard lock(h.mutex);
    if (!h.file) return;  // no handler attached: the record goes nowhere
    std::fwrite(line.data(), 1, line.size(), h.file);
    std::fflush(h.file);
}

}  // namespace jestrel::logging
