#include "jestrel/secrets.h"
