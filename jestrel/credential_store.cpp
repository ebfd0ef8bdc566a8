#include "jestrel/credential_store.h"
