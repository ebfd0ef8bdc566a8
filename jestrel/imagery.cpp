#include "jestrel/imagery.h"
