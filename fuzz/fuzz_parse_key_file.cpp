// Key files come from the user's folders and may hold anything: drive the
// parser with raw bytes, and the name recogniser with a slice of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jestrel/core/config.h"
#include "jestrel/core/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto pairs = jestrel::parse_key_text(bytes);
    for (const auto& [name, value] : pairs) {
        // Every answer is a known secret name with a non-empty value, once.
        if (std::find(jestrel::ALL_SECRET_NAMES.begin(), jestrel::ALL_SECRET_NAMES.end(), name) ==
                jestrel::ALL_SECRET_NAMES.end() ||
            value.empty())
            __builtin_trap();
    }
    for (std::size_t i = 0; i < pairs.size(); ++i)
        for (std::size_t j = i + 1; j < pairs.size(); ++j)
            if (pairs[i].first == pairs[j].first) __builtin_trap();

    (void)jestrel::_canonical_secret_name(bytes.substr(0, 256));
    return 0;
}
