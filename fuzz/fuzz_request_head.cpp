// Feeds arbitrary bytes to the sign-in listener's request-head parser, whole and
// as they might arrive in two pieces, as anything that finds the loopback port
// may send them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jestrel/net/loopback_listener.h"

namespace {

using jestrel::net::RequestHead;

bool same(const RequestHead& a, const RequestHead& b) {
    return a.outcome == b.outcome && a.status == b.status && a.request.method == b.request.method &&
           a.request.target == b.request.target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const RequestHead whole = jestrel::net::_parse_request_head(input);

    switch (whole.outcome) {
    case RequestHead::Outcome::incomplete:
        // With the whole allowance read, the listener needs a decision.
        if (size >= jestrel::net::MAX_REQUEST_HEAD_BYTES) __builtin_trap();
        break;
    case RequestHead::Outcome::refused:
        if (whole.status != 400 && whole.status != 414 && whole.status != 431) __builtin_trap();
        break;
    case RequestHead::Outcome::complete: {
        const auto& [method, target] = whole.request;
        if (method.empty() || target.empty()) __builtin_trap();
        for (const unsigned char c : target)
            if (c <= 0x20 || c == 0x7F) __builtin_trap();
        // Method and target are taken from the request line as sent.
        const std::string line = method + " " + target + " HTTP/1.";
        if (input.substr(0, jestrel::net::MAX_REQUEST_HEAD_BYTES).find(line) == std::string_view::npos)
            __builtin_trap();
        break;
    }
    }

    // The listener acts on the first decision; more bytes must not change it.
    if (size > 1) {
        const std::size_t split = 1 + data[0] % (size - 1);
        const RequestHead early = jestrel::net::_parse_request_head(input.substr(0, split));
        if (early.outcome != RequestHead::Outcome::incomplete && !same(early, whole)) __builtin_trap();
    }
    return 0;
}
