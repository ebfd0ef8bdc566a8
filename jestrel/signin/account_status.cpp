#include "jestrel/signin/account_status.h"

#include "jestrel/core/insights_access.h"

namespace jestrel {

std::string connection_state(const ConnectFlow& flow) {
    if (flow.blocked_reason()) return "Post by hand only - see above.";
    if (flow.is_connected()) {
        std::string state = "Connected - token " + flow.tokens().describe_expiry();
        if (insights_refused(*flow.secrets(), flow.platform())) state += " - " + std::string(INSIGHTS_PARTIAL_NOTE);
        return state;
    }
    if (flow.app_ready()) return "App details saved. Click Connect to sign in.";
    return "Not connected - add the app details above first.";
}

}  // namespace jestrel
