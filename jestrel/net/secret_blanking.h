#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/secrets.h"

namespace jestrel::net {

// `message` with every secret that could have been echoed into it replaced by
// "[redacted]": the keys, tokens and app secrets of the credential tables (of
// `platform` only, or of every platform when it is empty), plus what `more`
// looks up (the values a caller just sent, or secrets beyond the tables). Ids and
// expiry times are not secret and stay. Each value is blanked in its plain and
// its percent-encoded form, since query strings and form bodies carry it
// encoded. When the store cannot be read, the whole message is withheld: a
// failure text is not worth the risk of showing a secret we could not look up.
using SecretValues = std::function<std::vector<std::string>()>;
std::string blank_secrets(std::string_view message, const SecretStore& secrets, std::string_view platform = "",
                          const SecretValues& more = {});

}  // namespace jestrel::net
