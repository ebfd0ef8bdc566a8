// Feeds arbitrary bytes to the settings loader and writes the result back out,
// as a load followed by a save does with a damaged or hostile settings file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jestrel/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const jestrel::Json merged = jestrel::merge_settings_text(content);
    if (!merged.is_object() || merged.size() < jestrel::DEFAULT_SETTINGS.size()) __builtin_trap();
    const std::string saved = jestrel::format_json_file(merged);
    // What we save must load back to the same record.
    if (jestrel::merge_settings_text(saved) != merged) __builtin_trap();
    return 0;
}
