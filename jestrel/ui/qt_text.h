#pragma once

#include <string_view>

#include <QString>

namespace jestrel::ui {

// The text of UTF-8 held by a std::string or a string_view (brand names,
// pipeline results), for widgets.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace jestrel::ui
