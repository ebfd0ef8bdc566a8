#include "jestrel/social/connectors.h"
