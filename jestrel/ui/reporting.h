#pragma once

#include <array>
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

}  // namespace jestrel::ui
