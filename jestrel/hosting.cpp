#include "jestrel/hosting.h"
