#pragma once

#include <QString>

namespace jestrel::ui {

// The window's dark theme: one Qt style sheet over the brand palette.
const QString& STYLESHEET();

}  // namespace jestrel::ui
