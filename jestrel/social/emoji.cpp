#include "jestrel/social/emoji.h"

#include "jestrel/core/text.h"

namespace jestrel::emoji {

namespace {

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Pictographs that begin an emoji on their own.
bool is_pictograph(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF) ||
           (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2900 && c <= 0x297F) ||
           c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299;
}

// What may follow inside one emoji: variation selectors, skin tones, the keycap
// mark and tag characters (subdivision flags).
bool is_modifier(char32_t c) {
    return c == 0xFE0F || c == 0xFE0E || (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0x20E3 ||
           (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

std::size_t sequence_at(std::u32string_view t, std::size_t i) {
    const std::size_t n = t.size();
    if (i >= n) return 0;
    const char32_t c = t[i];
    if (is_regional_indicator(c)) return i + 1 < n && is_regional_indicator(t[i + 1]) ? 2 : 1;
    const bool keycap = (c == '#' || c == '*' || (c >= '0' && c <= '9')) &&
                        ((i + 1 < n && t[i + 1] == 0x20E3) || (i + 2 < n && t[i + 1] == 0xFE0F && t[i + 2] == 0x20E3));
    const bool presented = i + 1 < n && t[i + 1] == 0xFE0F;  // a text symbol asked to show as emoji
    if (!is_pictograph(c) && !keycap && !presented) return 0;
    std::size_t end = i + 1;
    while (end < n) {
        if (is_modifier(t[end])) {
            ++end;
        } else if (t[end] == 0x200D && end + 1 < n && !text::is_space(t[end + 1])) {
            end += 2;  // a joined sequence (family, profession) is one emoji
        } else {
            break;
        }
    }
    return end - i;
}

}  // namespace jestrel::emoji
