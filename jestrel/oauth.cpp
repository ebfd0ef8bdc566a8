#include "jestrel/oauth.h"
