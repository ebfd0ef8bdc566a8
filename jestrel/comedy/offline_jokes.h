#pragma once

#include <array>
#include <string_view>

// The offline writers' room: finished jokes that the engine serves when no
// writer model is configured, eight per style.
namespace jestrel {

struct OfflineStyle {
    std::string_view style;  // a style key of the style table
    std::array<std::string_view, 8> jokes;
};

// All nineteen styles, in the style table's order (one_liner first). The texts
// are static string literals, so views into them stay valid for the whole run.
extern const std::array<OfflineStyle, 19> OFFLINE_JOKES;

// The entry for a style key, or nullptr for a key that is not in the table.
const OfflineStyle* offline_jokes_for(std::string_view style);

}  // namespace jestrel
