#include "jestrel/offline_jokes.h"
