#include "jestrel/social/twitter.h"
