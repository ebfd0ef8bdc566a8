#include "jestrel/signin/account_status.h"

namespace jestrel {

std::string connection_state(const ConnectFlow& flow) {
    if (flow.blocked_reason()) return "Post by hand only - see above.";
    if (flow.is_connected()) return "Connected - token " + flow.tokens().describe_expiry();
    if (flow.app_ready()) return "App details saved. Click Connect to sign in.";
    return "Not connected - add the app details above first.";
}

}  // namespace jestrel
