#pragma once

#include <string_view>

#include <QString>

#include "jestrel/core/text.h"

namespace jestrel::ui {

// The text of UTF-8 held by a std::string or a string_view (brand names,
// pipeline results), for widgets.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A message that may quote a service's answer, made safe to show in a box or the
// status bar: control and direction characters become visible escapes
// ("\x1b", "\u202e"), line breaks stay.
inline QString shown_text(const QString& message) {
    const QByteArray bytes = message.toUtf8();
    return qs(text::escape_controls(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                    text::LineBreaks::Keep));
}

}  // namespace jestrel::ui
