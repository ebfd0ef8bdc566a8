// Feeds arbitrary model replies to the joke-list parser, as a writer's answer
// reaches it, and checks what comes back is usable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const int count = size ? 1 + data[0] % 10 : 1;
    const auto jokes = jestrel::_parse_joke_list(reply, count);
    if (jokes.size() > static_cast<std::size_t>(count)) __builtin_trap();
    for (const std::string& joke : jokes) {
        if (jestrel::text::drop_invalid_utf8(joke) != joke) __builtin_trap();  // always valid UTF-8
        if (jestrel::clean_joke(joke).size() > joke.size()) __builtin_trap();
    }
    const std::string cleaned = jestrel::clean_joke(reply);
    if (jestrel::text::drop_invalid_utf8(cleaned) != cleaned) __builtin_trap();
    return 0;
}
