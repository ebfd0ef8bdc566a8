#include "jestrel/jestrel_reactor.h"
