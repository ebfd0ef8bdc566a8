#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/token_store.h"
#include "jestrel/net/http_client.h"

namespace jestrel {

class JestrelPipeline;
class JestrelDatabase;
class SocialManager;

// What the checks read. A null database counts as one without jokes.
struct PreflightSources {
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<SecretStore> secrets;
    const SocialManager* social = nullptr;
    const JestrelDatabase* db = nullptr;
    std::shared_ptr<net::HttpTransport> http;  // handed to what is built, never used by the checks
};

// Whether the platform's OAuth 2.0 token is what its posts will be sent with,
// with nothing to renew it on the way. X renews an expiring token itself when
// it holds a refresh token, and posts with the API keys when all four are
// stored.
bool token_decides_posting(SecretStore& secrets, const std::string& platform);

// Trouble that would make scheduled beats post nothing, or fail, found before
// the first beat: one line per problem, each starting with "Warning: ". Looks
// only at stored settings, secrets and jokes (no network call), so it is cheap
// enough to run on every start of the scheduler. Never throws: a store that
// cannot be read becomes a warning of its own. `now` is seconds since the Unix
// epoch, for the token expiries.

std::vector<std::string> preflight_warnings(const JestrelPipeline& pipeline,
                                            double now = TokenStore::system_now());
std::vector<std::string> preflight_warnings(const PreflightSources& sources, double now = TokenStore::system_now());

// Renews tokens of enabled platforms that are near their end and can be renewed
// (Threads), so that pre-flight reports what is left after that. Talks to the
// network only when a token is due; run it off the window thread. Never throws:
// a failure is noted in the token store, which preflight_warnings then reports.
void renew_due_tokens(const JestrelPipeline& pipeline, TokenStore::Clock now = &TokenStore::system_now);

}  // namespace jestrel
