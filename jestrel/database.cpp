#include "jestrel/database.h"
