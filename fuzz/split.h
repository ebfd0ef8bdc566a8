// Cuts a fuzz input into pieces at byte 0xFF, so one input can carry several
// texts. Byte 0xFF can still appear inside the texts the targets build from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string> split(std::string_view bytes, char separator = '\xff') {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == separator) {
            parts.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace fuzz
