#include "jestrel/social/base.h"
