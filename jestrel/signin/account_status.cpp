#include "jestrel/signin/account_status.h"

#include "jestrel/core/insights_access.h"

namespace jestrel {

std::string connection_state(const ConnectFlow& flow) {
    if (flow.blocked_reason()) return "Post by hand only - see above.";
    if (flow.is_connected()) {
        const TokenStore tokens = flow.tokens();
        if (const std::string refused = tokens.refused(); !refused.empty())
            return "Connected, but the service refused the token (" + refused + ") - reconnect";
        const std::string expiry = tokens.describe_expiry();
        const std::string renewal = tokens.renewal_failure();
        // An expired token already says "reconnect"; before that, the failed
        // renewal is why the user must act.
        if (!renewal.empty() && !tokens.is_expired(0))
            return "Connected - token " + expiry + " and could not be renewed (" + renewal + ") - reconnect before then";
        std::string state = "Connected - token " + expiry;
        if (insights_refused(*flow.secrets(), flow.platform())) state += " - " + std::string(INSIGHTS_PARTIAL_NOTE);
        return state;
    }
    if (flow.app_ready()) return "App details saved. Click Connect to sign in.";
    return "Not connected - add the app details above first.";
}

}  // namespace jestrel
