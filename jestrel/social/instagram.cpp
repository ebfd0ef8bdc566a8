#include "jestrel/social/instagram.h"
