#include "jestrel/voice.h"
