#include "jestrel/net/secret_blanking.h"

#include <utility>

#include "jestrel/core/config.h"
#include "jestrel/net/http_client.h"

namespace jestrel::net {

namespace {

bool is_sensitive(std::string_view secret_name) {
    return !secret_name.ends_with("_ID") && !secret_name.ends_with("_EXPIRES_AT");
}

}  // namespace

std::string blank_secrets(std::string_view message, const SecretStore& secrets, std::string_view platform,
                          const SecretValues& more) {
    std::vector<std::string> values;
    try {
        if (more) values = more();
        for (const auto* table : {&PLATFORM_FIELDS, &OAUTH_FIELDS, &OAUTH_TOKEN_FIELDS}) {
            const std::vector<CredentialField> fields = platform.empty() ? *table : fields_for(*table, platform);
            for (const CredentialField& field : fields)
                if (is_sensitive(field.name)) values.push_back(secrets.get(field.name));
        }
    } catch (...) {
        return "the failure message was withheld because the secret store could not be read";
    }
    const std::size_t plain = values.size();
    for (std::size_t i = 0; i < plain; ++i)
        if (std::string encoded = percent_encode(values[i]); encoded != values[i]) values.push_back(std::move(encoded));
    return redact_values(message, std::move(values));
}

}  // namespace jestrel::net
