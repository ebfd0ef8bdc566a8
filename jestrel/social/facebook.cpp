#include "jestrel/social/facebook.h"
