#pragma once

#include <string>
#include <vector>

#include "jestrel/signin/oauth.h"

namespace jestrel {

class JestrelPipeline;

// Trouble that would make scheduled beats post nothing, or fail, found before
// the first beat: one line per problem, each starting with "Warning: ". Looks
// only at stored settings, secrets and jokes (no network call), so it is cheap
// enough to run on every start of the scheduler. Never throws: a store that
// cannot be read becomes a warning of its own. `now` is seconds since the Unix
// epoch, for the token expiries.
std::vector<std::string> preflight_warnings(const JestrelPipeline& pipeline,
                                            double now = TokenStore::system_now());

// Renews tokens of enabled platforms that are near their end and can be renewed
// (Threads), so that pre-flight reports what is left after that. Talks to the
// network only when a token is due; run it off the window thread. Never throws:
// a failure is noted in the token store, which preflight_warnings then reports.
void renew_due_tokens(const JestrelPipeline& pipeline, TokenStore::Clock now = &TokenStore::system_now);

}  // namespace jestrel
