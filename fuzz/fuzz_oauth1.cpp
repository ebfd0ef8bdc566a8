// The OAuth 1.0a signer's readers of outside text: the query of an address it
// signs (next-page addresses come from X's answers), form bodies, and the base
// string URI. The input is cut at byte 0xFF: the first piece is used as an
// address and as form text, the pieces after it as names and values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jestrel/social/x_client.h"
#include "split.h"

namespace net = jestrel::net;
namespace xapi = jestrel::xapi;

namespace {

bool is_lower_ascii(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void check_base_string_uri(const std::string& url) {
    std::string uri;
    try {
        uri = xapi::base_string_uri(url);
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::size_t sep = uri.find("://");
    if (!uri.starts_with("http://") && !uri.starts_with("https://")) __builtin_trap();
    if (uri.find_first_of("?#") != std::string::npos) __builtin_trap();
    const std::size_t path = uri.find('/', sep + 3);
    if (path == std::string::npos) __builtin_trap();
    const std::string_view authority = std::string_view(uri).substr(sep + 3, path - sep - 3);
    if (authority.empty() || authority.find('@') != std::string_view::npos || !is_lower_ascii(authority))
        __builtin_trap();
    if (authority.ends_with(uri.starts_with("https") ? ":443" : ":80")) __builtin_trap();
    // Already in normal form.
    if (xapi::base_string_uri(uri) != uri) __builtin_trap();

    // The signed base string has exactly three parts.
    const std::string base = xapi::signature_base_string("get", url, {{"a", "b"}});
    if (!base.starts_with("GET&") || std::count(base.begin(), base.end(), '&') != 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto pieces = fuzz::split(bytes);
    const std::string& text = pieces[0];

    check_base_string_uri(text);

    // Any form text: what is decoded encodes and decodes to the same pairs.
    const net::Fields decoded = xapi::decode_form(text);
    if (xapi::decode_form(net::encode_fields(decoded)) != decoded) __builtin_trap();
    if (text.find('?') == std::string::npos && !xapi::query_parameters(text).empty()) __builtin_trap();

    // Pairs built from the pieces come back exactly, through a form body and a query.
    net::Fields fields;
    for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) fields.emplace_back(pieces[i], pieces[i + 1]);
    if (xapi::decode_form(net::encode_form_fields(fields)) != fields) __builtin_trap();
    if (xapi::query_parameters("https://x.test/p?" + net::encode_fields(fields) + "#f") != fields) __builtin_trap();

    // Normalisation does not depend on the order the pairs arrive in.
    net::Fields reversed(fields.rbegin(), fields.rend());
    const std::string normal = xapi::normalize_parameters(fields);
    if (xapi::normalize_parameters(reversed) != normal) __builtin_trap();

    // The Authorization header carries each oauth_* pair exactly, encoded.
    if (pieces.size() >= 3) {
        const xapi::OAuth1Credentials credentials{pieces[1], pieces[2], pieces.size() > 3 ? pieces[3] : "", "s"};
        const auto signature =
            xapi::sign_request("POST", "https://x.test/2/tweets?" + net::encode_fields(fields), fields, credentials,
                               "nonce", "1700000000");
        std::string expected = "OAuth ";
        for (std::size_t i = 0; i < signature.oauth_params.size(); ++i) {
            if (i) expected += ", ";
            expected += xapi::oauth_encode(signature.oauth_params[i].first) + "=\"" +
                        xapi::oauth_encode(signature.oauth_params[i].second) + "\"";
        }
        if (signature.header != expected) __builtin_trap();
        const auto key = std::find_if(signature.oauth_params.begin(), signature.oauth_params.end(),
                                      [](const auto& p) { return p.first == "oauth_consumer_key"; });
        if (key == signature.oauth_params.end() || key->second != pieces[1]) __builtin_trap();
    }
    return 0;
}
