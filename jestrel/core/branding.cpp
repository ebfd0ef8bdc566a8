#include "jestrel/core/branding.h"

namespace jestrel::brand {

static_assert(SUBTITLE == "Comedy Engine by Orbenvale", "the subtitle names the company");

}  // namespace jestrel::brand
