#pragma once

#include <string>
#include <vector>

#include "jestrel/core/token_store.h"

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

}  // namespace jestrel
