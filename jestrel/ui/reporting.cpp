#include "jestrel/ui/reporting.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "jestrel/core/config.h"
#include "jestrel/core/fileio.h"

namespace jestrel::ui {

namespace fs = std::filesystem;

const std::array<std::string_view, 6> REPORT_REASONS = {
    "Inappropriate / offensive",          "Harmful, hateful, or discriminatory", "Misinformation or false content",
    "Off-topic or nonsensical",           "Contains personal information (PII)", "Other"};

fs::path REPORTS_DIR() { return app_paths().APP_DIR / "reports"; }

namespace {

std::tm utc_parts(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return utc;
}

std::string format_utc(std::chrono::system_clock::time_point when, const char* format) {
    const std::tm utc = utc_parts(when);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &utc);
    return std::string(buffer, length);
}

// Claims `path` by creating it empty, failing when it already exists, so that two
// reports in the same second never land on one name, even from two processes.
bool claim(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
}

}  // namespace

std::string iso_utc_with_micros(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(when);
    const long long micros = duration_cast<microseconds>(when - whole).count();
    std::string text = format_utc(whole, "%Y-%m-%dT%H:%M:%S");
    if (micros != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%06lld", micros);
        text += fraction;
    }
    return text + "+00:00";
}

fs::path save_report_at(std::chrono::system_clock::time_point now, std::optional<long long> joke_id,
                        const std::string& joke_text, const std::optional<std::string>& image_path,
                        const std::string& reason, const std::string& details, const std::string& source) {
    const fs::path folder = REPORTS_DIR();
    fs::create_directories(folder);

    Json report;
    report["reported_at"] = iso_utc_with_micros(now);
    report["joke_id"] = joke_id ? Json(*joke_id) : Json(nullptr);
    report["joke_text"] = joke_text;
    report["image_path"] = image_path ? Json(*image_path) : Json(nullptr);
    report["reason"] = reason;
    report["details"] = details;
    report["source"] = source;
    // Bytes that are not UTF-8 become U+FFFD rather than losing the whole report.
    const std::string content = report.dump(2, ' ', false, Json::error_handler_t::replace);

    const std::string stem = "report_" + (joke_id ? std::to_string(*joke_id) : std::string("unknown")) + "_" +
                             format_utc(std::chrono::floor<std::chrono::seconds>(now), "%Y%m%d_%H%M%S");
    fs::path path = folder / (stem + ".json");
    for (int suffix = 2; !claim(path); ++suffix) path = folder / (stem + "_" + std::to_string(suffix) + ".json");
    try {
        write_file_atomically(path, content);
    } catch (...) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    return path;
}

fs::path save_report(std::optional<long long> joke_id, const std::string& joke_text,
                     const std::optional<std::string>& image_path, const std::string& reason,
                     const std::string& details, const std::string& source) {
    return save_report_at(std::chrono::system_clock::now(), joke_id, joke_text, image_path, reason, details, source);
}

}  // namespace jestrel::ui
