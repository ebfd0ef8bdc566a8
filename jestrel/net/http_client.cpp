#include "jestrel/net/http_client.h"
