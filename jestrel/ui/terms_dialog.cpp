#include "jestrel/ui/terms_dialog.h"
