// The HTTP layer's helpers for outside text: form decoding (callback queries,
// token answers), address parsing (service addresses from the environment,
// addresses in answers) and the part of an address messages may show.
// The input is cut at byte 0xFF: the first piece is used as an address and as
// encoded text, the first two as a name and value to encode and decode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jestrel/net/http_client.h"
#include "split.h"
#include "utf8_check.h"

namespace net = jestrel::net;

namespace {

void check_url(std::string_view url) {
    const auto parts = net::parse_url(url);
    const std::string shown = net::safe_target(url);
    if (!parts) {
        if (shown != "(invalid address)") __builtin_trap();
        return;
    }
    // An address with a NUL byte in it is not the address that would be used.
    if (url.find('\0') != std::string_view::npos) __builtin_trap();
    if (parts->scheme != "http" && parts->scheme != "https") __builtin_trap();
    if (parts->host.empty() || parts->path.empty() || parts->path.front() != '/') __builtin_trap();
    if (parts->port && (*parts->port < 1 || *parts->port > 65535)) __builtin_trap();
    // Messages show host, port and path, never a query or a fragment.
    if (shown.find_first_of("?#") != std::string::npos) __builtin_trap();

    // What safe_target shows is itself an address that parses to the same parts.
    const auto again = net::parse_url(parts->scheme + "://" + shown);
    if (!again || again->host != parts->host || again->port != parts->port || again->path != parts->path)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto pieces = fuzz::split(bytes);
    const std::string& first = pieces[0];
    const std::string second = pieces.size() > 1 ? pieces[1] : std::string();

    check_url(first);

    // Decoding never grows the text and leaves plain text alone.
    const std::string decoded = net::form_decode(first);
    if (decoded.size() > first.size()) __builtin_trap();
    if (first.find_first_of("%+") == std::string::npos && decoded != first) __builtin_trap();

    // Both encodings decode back to the exact bytes.
    if (net::form_decode(net::percent_encode(first)) != first) __builtin_trap();
    for (const std::string& encoded : {net::encode_form_fields({{first, second}}), net::encode_fields({{first, second}})}) {
        const std::size_t eq = encoded.find('=');
        if (eq == std::string::npos || encoded.find_first_of("&=", eq + 1) != std::string::npos) __builtin_trap();
        if (net::form_decode(encoded.substr(0, eq)) != first || net::form_decode(encoded.substr(eq + 1)) != second)
            __builtin_trap();
    }

    // Repair gives valid UTF-8 and leaves valid UTF-8 alone.
    const std::string repaired = net::decode_utf8_lossy(first);
    if (!fuzz::is_valid_utf8(repaired)) __builtin_trap();
    if (fuzz::is_valid_utf8(first) && repaired != first) __builtin_trap();
    return 0;
}
