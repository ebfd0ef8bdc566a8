// A core header that reaches up into the social layer: the layer check must
// refuse it for core and accept it for a layer that builds on social.
#include <string>

#include "jestrel/core/text.h"
#include "jestrel/social/base.h"
