#include "jestrel/social/threads.h"
