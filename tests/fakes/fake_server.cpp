#include "tests/fakes/fake_server.h"
