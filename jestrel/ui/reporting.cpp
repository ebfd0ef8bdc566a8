#include "jestrel/ui/reporting.h"

#include "jestrel/core/config.h"

namespace jestrel::ui {

const std::array<std::string_view, 6> REPORT_REASONS = {
    "Inappropriate / offensive",          "Harmful, hateful, or discriminatory", "Misinformation or false content",
    "Off-topic or nonsensical",           "Contains personal information (PII)", "Other"};

std::filesystem::path REPORTS_DIR() { return app_paths().APP_DIR / "reports"; }

}  // namespace jestrel::ui
