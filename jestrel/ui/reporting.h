#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jestrel::ui {

// The reasons a user can give for reporting a joke, in the order offered.
extern const std::array<std::string_view, 6> REPORT_REASONS;

// The "reports" folder inside the application folder.
std::filesystem::path REPORTS_DIR();

// Writes one report as a JSON file in REPORTS_DIR and returns its path. A second
// report of the same joke within the same second gets a numeric suffix instead
// of replacing the first. Fails with the system's error when nothing can be written.
std::filesystem::path save_report(std::optional<long long> joke_id, const std::string& joke_text,
                                  const std::optional<std::string>& image_path, const std::string& reason,
                                  const std::string& details, const std::string& source);

// The same with the clock read once by the caller, for both the time stamp in
// the file and the one in its name (tests pin the second this way).
std::filesystem::path save_report_at(std::chrono::system_clock::time_point now, std::optional<long long> joke_id,
                                     const std::string& joke_text, const std::optional<std::string>& image_path,
                                     const std::string& reason, const std::string& details,
                                     const std::string& source);

// "2026-12-15T10:15:00.123456+00:00"; the fraction is left out when it is zero.
std::string iso_utc_with_micros(std::chrono::system_clock::time_point when);

}  // namespace jestrel::ui
