#include "jestrel/pipeline/preflight.h"

#include <algorithm>
#include <exception>

#include "jestrel/media/hosting.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/core/text.h"
#include "jestrel/social/connectors.h"
#include "jestrel/social/threads_token.h"
#include "jestrel/core/logging.h"

namespace jestrel {

namespace {

// A token this close to its end is worth reconnecting before the next beats.
constexpr double EXPIRY_WARNING_SECONDS = 3 * 86400.0;

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string warning(const std::string& message) { return "Warning: " + message; }

bool all_stored(const SecretStore& secrets, const std::vector<CredentialField>& fields) {
    for (const CredentialField& field : fields)
        if (!secrets.has(field.name)) return false;
    return !fields.empty();
}

// Whether the platform's OAuth 2.0 token is what its posts will be sent with,
// and nothing renews it on the way. X renews an expiring token itself when it
// holds a refresh token, and posts with the API keys when all four are stored.
bool token_matters(SecretStore& secrets, const std::string& platform, const TokenStore& tokens) {
    if (platform != "twitter") return true;
    if (all_stored(secrets, fields_for(PLATFORM_FIELDS, "twitter"))) return false;
    return tokens.refresh_token().empty();
}

void check_platform(const JestrelPipeline& pipeline, const std::string& key, double now,
                    std::vector<std::string>& out) {
    const std::string label = platform_label(key);
    const SocialConnector& connector = pipeline.social().connector(key);
    const std::vector<std::string> missing = connector.missing_fields();
    if (!missing.empty()) {
        out.push_back(warning(label + " is enabled but missing credentials: " + joined(missing)));
        return;
    }
    SecretStore& secrets = *pipeline.secrets();
    const TokenStore tokens(secrets, key, [now] { return now; });
    if (const std::string refused = tokens.refused(); !refused.empty()) {
        out.push_back(warning(label + " token was refused (" + refused + ") - reconnect in Connectors"));
        return;
    }
    const double expiry = tokens.expires_at();
    if (const std::string renewal = tokens.renewal_failure(); !renewal.empty() && expiry > now) {
        out.push_back(warning(label + " token " + tokens.describe_expiry() + " and could not be renewed (" + renewal +
                              ") - reconnect in Connectors before then"));
        return;
    }
    if (expiry == 0 || expiry - now > EXPIRY_WARNING_SECONDS || !token_matters(secrets, key, tokens)) return;
    const std::string state = expiry <= now ? "has expired" : tokens.describe_expiry();
    out.push_back(warning(label + " token " + state + " - reconnect in Connectors"));
}

// Instagram takes no text-only posts: every beat needs a picture and a public
// address for it.
void check_instagram(const JestrelPipeline& pipeline, std::vector<std::string>& out) {
    const Json mode = pipeline.settings()->get("image_mode", "card");
    if (mode.is_string() && mode.get<std::string>() == "off") {
        out.push_back(warning("Instagram is enabled but pictures are off: Instagram posts will fail until image "
                              "mode is on"));
        return;
    }
    const SecretStore& secrets = *pipeline.secrets();
    // A fixed address or the user's own web folder needs no upload service.
    if (secrets.has("INSTAGRAM_IMAGE_URL") || secrets.has("INSTAGRAM_IMAGE_BASE_URL")) return;
    const auto host = build_host(pipeline.settings(), pipeline.secrets());
    if (host->is_configured()) return;
    out.push_back(warning("Instagram is enabled but no image host key is stored: add the " +
                          std::string(host->name()) + " API key in Connectors"));
}

void check_approval(const JestrelPipeline& pipeline, std::vector<std::string>& out) {
    if (pipeline.settings()->get("approval_mode", "manual") != "manual") return;
    if (pipeline.db().next_postable_joke(pipeline.styles())) return;
    out.push_back(
        warning("Manual approval is on and no approved joke is waiting: beats will post nothing until you approve "
                "jokes"));
}

}  // namespace

void renew_due_tokens(const JestrelPipeline& pipeline, TokenStore::Clock now) {
    try {
        const std::vector<std::string> enabled = pipeline.social().enabled_platforms();
        if (std::find(enabled.begin(), enabled.end(), "threads") == enabled.end()) return;
        const SocialConnector& threads = pipeline.social().connector("threads");
        ThreadsTokenRenewal(*pipeline.secrets(), threads.http(), std::move(now)).renew_if_due();
    } catch (const std::exception& e) {
        logging::warning("token renewal before pre-flight failed: %s", e.what());
    }
}

std::vector<std::string> preflight_warnings(const JestrelPipeline& pipeline, double now) {
    std::vector<std::string> out;
    // Each check stands alone, so one store that cannot be read does not hide
    // what the others found.
    const auto checked = [&out](const std::string& what, const auto& check) {
        try {
            check();
        } catch (const std::exception& e) {
            out.push_back(warning("could not check " + what + ": " + e.what()));
        }
    };
    std::vector<std::string> enabled;
    checked("the enabled platforms", [&] {
        for (std::string& key : pipeline.social().enabled_platforms())
            if (std::find(enabled.begin(), enabled.end(), key) == enabled.end()) enabled.push_back(std::move(key));
    });
    for (const std::string& key : enabled)
        checked(platform_label(key), [&] { check_platform(pipeline, key, now, out); });
    if (std::find(enabled.begin(), enabled.end(), "instagram") != enabled.end())
        checked("Instagram's pictures", [&] { check_instagram(pipeline, out); });
    checked("the approved jokes", [&] { check_approval(pipeline, out); });
    checked("posts with an unknown outcome", [&] {
        for (const UnknownOutcome& entry : pipeline.unknown_outcomes())
            out.push_back(warning("Joke #" + std::to_string(entry.joke_id) + " has an unknown outcome on " +
                                  entry.platform + " (" + entry.reason +
                                  "); beats pass it over until you check and mark it posted or post it again"));
    });
    checked("dry run", [&] {
        if (pipeline.social().dry_run()) out.push_back(warning("Dry run is on: nothing will be published"));
    });
    return out;
}

}  // namespace jestrel
