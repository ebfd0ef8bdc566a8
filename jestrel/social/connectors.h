#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jestrel/social/base.h"

// The social package's front: which connector serves which platform, and the
// names the panels show for the platforms.
namespace jestrel {

// Platform key to connector kind, in the order every walk over all connectors takes.
extern const std::vector<ConnectorEntry> CONNECTORS;

// Display names; TikTok has a label (and a connect flow) but no connector.
extern const std::vector<std::pair<std::string, std::string>> PLATFORM_LABELS;

// The label of a platform key; the key itself when it has none.
std::string platform_label(std::string_view key);

}  // namespace jestrel
