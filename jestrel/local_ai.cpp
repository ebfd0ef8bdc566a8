#include "jestrel/local_ai.h"
