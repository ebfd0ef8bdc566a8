#pragma once

#include <span>
#include <string>
#include <string_view>

// Where each outside service lives. Every service has one base address (scheme,
// host, optional port and path prefix) that an environment variable overrides, so
// tests can point the program at loopback stand-ins and users can point the OpenAI
// writer at any OpenAI-compatible server. The variable is read at every call.
namespace jestrel::net {

enum class Service {
    OpenAI,        // chat completions
    Anthropic,     // messages
    Gemini,        // image model
    ElevenLabs,    // voices and speech
    ImgBB,         // image host
    XApi,          // X API v2, OAuth 2.0 token, v2 media upload
    XWeb,          // X authorize page and post permalinks
    Graph,         // Meta Graph API
    FacebookWeb,   // Facebook OAuth dialog and post permalinks
    ThreadsGraph,  // Threads Graph API
    ThreadsWeb,    // Threads authorize page
};

// The Meta Graph API version every Facebook, Instagram and Meta sign-in call uses.
// Meta retires each version about two years after its release (v21.0 ends on
// 21 January 2027; v25.0 is served until July 2028).
inline constexpr std::string_view META_GRAPH_VERSION = "/v25.0";

struct ServiceInfo {
    Service service;
    std::string_view env_var;       // e.g. "JESTREL_OPENAI_BASE_URL"
    std::string_view default_base;  // the service's published address
};

// Every service, in the order above.
std::span<const ServiceInfo> all_services();
const ServiceInfo& service_info(Service service);

// The override from the environment when set and not blank, else the default;
// trailing slashes removed.
std::string base_url(Service service);

// Joins the base and `path` with exactly one "/" between them. For OpenAI a base
// that already ends in "/v1" (as OpenAI-compatible servers publish theirs) is not
// doubled by a path that starts with "/v1/". An empty path gives the base.
std::string service_url(Service service, std::string_view path);

// The joining rule alone, for a given base (exposed for tests).
std::string join_service_url(Service service, std::string_view base, std::string_view path);

}  // namespace jestrel::net
