#include "jestrel/joke_engine.h"
