#pragma once

#include <string_view>

// The product's names, version and palette: the window theme, the cards, the
// sign-in pages and the dialogs all draw from these values.
namespace jestrel::brand {

inline constexpr std::string_view APP_NAME = "Jestrel AI";
inline constexpr std::string_view COMPANY = "Orbenvale";
inline constexpr std::string_view TAGLINE = "Quipforge.";
inline constexpr std::string_view SUBTITLE = "Comedy Engine by Orbenvale";
inline constexpr std::string_view VERSION = "1.0.4";

inline constexpr std::string_view MIDNIGHT_NAVY = "#0A1A2F";
inline constexpr std::string_view DEEP_BLUE = "#122C4A";
inline constexpr std::string_view ELECTRIC_TEAL = "#00C2C7";
inline constexpr std::string_view NEON_YELLOW = "#FFD93D";
inline constexpr std::string_view SOFT_WHITE = "#F5F7FA";
inline constexpr std::string_view MUTED_GRAY = "#8A97A8";
inline constexpr std::string_view WARN_ORANGE = "#FF7A00";
inline constexpr std::string_view DANGER_RED = "#FF4D5E";
inline constexpr std::string_view SUCCESS_GREEN = "#39D98A";

// "Jestrel AI - Quipforge.", the title of the window and of the program's help.
inline constexpr std::string_view WINDOW_TITLE = "Jestrel AI - Quipforge.";

}  // namespace jestrel::brand
