// A strict UTF-8 check for the fuzz targets, written independently of the
// program's own decoder so that it can judge that decoder's output.
#pragma once

#include <cstddef>
#include <string_view>

namespace fuzz {

inline bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned char lead = b(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        unsigned cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) n = 2, cp = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) n = 3, cp = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) n = 4, cp = lead & 0x07;
        else return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b(i + k) & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace fuzz
