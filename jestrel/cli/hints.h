#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jestrel::cli {

// Messages of the pipeline are written for the window ("add one in the Accounts
// tab"); a terminal user gets the command that does the same. Nothing when the
// message needs no hint.
std::optional<std::string> hint_for(std::string_view message);

}  // namespace jestrel::cli
