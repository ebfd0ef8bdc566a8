#pragma once

#include <string_view>

#include "jestrel/core/secrets.h"

// Whether a network's stored token was refused the insights (views, reach) of
// our own posts. Tokens from before the sign-in asked for insights, or where
// the user unticked them, still post and read the public counters; the state
// line then asks for a reconnect.
//
// The note is kept next to the token it is about, as a fingerprint of that
// token, so a new sign-in (a new token) clears it by itself.
namespace jestrel {

// The secret holding the token a network's readings use; empty for networks
// that need no extra permission to read.
std::string_view insights_token_name(std::string_view platform);

bool insights_refused(const SecretStore& secrets, std::string_view platform);
// Notes (or forgets) that the current token was refused insights; writes only
// when that changes.
void note_insights_refused(SecretStore& secrets, std::string_view platform, bool refused);

inline constexpr std::string_view INSIGHTS_PARTIAL_NOTE = "engagement: partial - reconnect to allow insights";

}  // namespace jestrel
