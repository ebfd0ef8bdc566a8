#include "jestrel/pipeline/preflight.h"
