#include "jestrel/cards.h"
