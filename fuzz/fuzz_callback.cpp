// Feeds arbitrary request targets to the sign-in listener's query parser, as a
// browser (or anything else that finds the loopback port) may send them, and
// puts the decoded values on the callback page the way the listener does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utf8_check.h"
#include "jestrel/signin/oauth.h"

namespace {

// The text between the first `open` and the following `close` of a page.
std::string_view between(std::string_view page, std::string_view open, std::string_view close) {
    const std::size_t start = page.find(open);
    if (start == std::string_view::npos) __builtin_trap();
    const std::size_t from = start + open.size();
    const std::size_t end = page.find(close, from);
    if (end == std::string_view::npos) __builtin_trap();
    return page.substr(from, end - from);
}

void check_page(std::string_view heading, std::string_view message, bool relay) {
    const std::string page = jestrel::_render(heading, message, relay);
    // Escaped text holds no markup of its own: the first "</h1>" and "</p>" are ours.
    for (const std::string_view shown : {between(page, "<h1>", "</h1>"), between(page, "<p>", "</p>")})
        if (shown.find_first_of("<>\"") != std::string_view::npos) __builtin_trap();
    if (page.find("<script") != std::string::npos && !relay) __builtin_trap();
    if (!page.ends_with("</p>\n</div>\n</body>\n</html>\n")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto params = jestrel::_callback_params(target);

    if (target.find('?') == std::string_view::npos && !params.empty()) __builtin_trap();
    for (const auto& [name, value] : params) {
        if (value.empty()) __builtin_trap();
        if (!fuzz::is_valid_utf8(name) || !fuzz::is_valid_utf8(value)) __builtin_trap();
    }
    // Whatever follows the first "#" never reaches the parser.
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos)
        if (jestrel::_callback_params(target.substr(0, hash)) != params) __builtin_trap();

    // The failure page shows the provider's description (or error code) as text.
    std::string_view message = "nothing";
    if (const auto it = params.find("error_description"); it != params.end()) message = it->second;
    else if (!params.empty()) message = params.begin()->second;
    check_page(params.empty() ? std::string_view("Sign-in failed") : std::string_view(params.begin()->first), message,
               size % 2 == 0);
    // Raw bytes too: the page escapes whatever it is given.
    check_page(target, target, false);
    return 0;
}
