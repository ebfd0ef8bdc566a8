// What the image model sends back: base64 text, then picture bytes in whatever
// format the reader recognises. The first byte chooses: even decodes the rest as
// base64 (and checks a round trip), odd decodes the rest as a picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>


#include "jestrel/media/imagery.h"

namespace {

std::string encode_base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                           (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        try {
            const std::string decoded = jestrel::_decode_base64(rest);
            if (decoded.size() > rest.size() / 4 * 3 + 2) __builtin_trap();
        } catch (const jestrel::ImageGenerationError&) {
        }
        if (jestrel::_decode_base64(encode_base64(rest)) != rest) __builtin_trap();
        return 0;
    }
    try {
        const QImage image = jestrel::_decode_picture(rest);
        if (image.isNull()) __builtin_trap();
        if (static_cast<long long>(image.width()) * image.height() > jestrel::MAX_PICTURE_PIXELS) __builtin_trap();
    } catch (const jestrel::ImageGenerationError&) {
    }
    return 0;
}
