#include "jestrel/net/service_urls.h"
