#pragma once

#include <string>

#include "jestrel/signin/oauth_flows.h"

namespace jestrel {

// The one-line state of a platform's sign-in, as the Connectors tab and
// `jestrel accounts` show it: blocked, connected (with the token's expiry), app
// details saved, or nothing yet; a token the service refused or that could not
// be renewed says "reconnect". Reads only the secret store.
std::string connection_state(const ConnectFlow& flow);

}  // namespace jestrel
