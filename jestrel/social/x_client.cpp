#include "jestrel/social/x_client.h"
