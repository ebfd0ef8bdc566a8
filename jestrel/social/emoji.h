#pragma once

#include <cstddef>
#include <string_view>

// Where emoji begin and end in a text, for the networks that count an emoji
// their own way (X weighs each as two, Threads counts its UTF-8 bytes).
namespace jestrel::emoji {

// The length in code points of the emoji sequence that starts at `i`, or 0 when
// none starts there. One sequence is a pictograph (or a symbol asked to show as
// emoji, a keycap, a flag's pair of regional indicators) with what follows inside
// it: variation selectors, skin tones, the keycap mark, tag characters and
// further pictographs joined by U+200D.
std::size_t sequence_at(std::u32string_view text, std::size_t i);

}  // namespace jestrel::emoji
