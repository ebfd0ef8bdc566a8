#include "jestrel/social/oauth_flows.h"
