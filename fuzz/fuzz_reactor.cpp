// Scores arbitrary bytes against arbitrary history entries, as the scorer meets
// model output and stored texts. Byte 0xFF (never part of valid UTF-8) separates
// the candidate from the history entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/comedy/jestrel_reactor.h"
#include "jestrel/core/text.h"

namespace {

bool in_range(int v, int most) { return v >= 0 && v <= most; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\xff') {
            parts.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string candidate = parts.front();
    const std::vector<std::string> history(parts.begin() + 1, parts.end());

    const jestrel::JestrelReactor reactor(30);
    const jestrel::JestrelScore s = reactor.score(candidate, history);
    if (!in_range(s.clarity, 10) || !in_range(s.originality, 9) || !in_range(s.laugh_potential, 10) ||
        !in_range(s.brand_fit, 9))
        __builtin_trap();
    if (s.total() != s.clarity + s.originality + s.laugh_potential + s.brand_fit) __builtin_trap();
    if (s.approved() != (s.total() >= 30 && s.brand_fit > 0)) __builtin_trap();
    // Pure: the same input gives the same score, notes included.
    if (reactor.score(candidate, history).to_dict() != s.to_dict()) __builtin_trap();

    // Both block searches must agree with each other on every pair of moderate size.
    const std::u32string a = jestrel::text::py::lower(jestrel::text::py::decode(candidate));
    for (const std::string& entry : history) {
        const std::u32string b = jestrel::text::py::lower(jestrel::text::py::decode(entry));
        if (a.size() > 2048 || b.size() > 2048) continue;
        const double ratio = jestrel::similarity_ratio(a, b);
        if (ratio != jestrel::similarity_ratio_by_lists(a, b) || ratio < 0.0 || ratio > 1.0) __builtin_trap();
    }
    return 0;
}
