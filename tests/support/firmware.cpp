// Keeps the support library non-empty when every helper is header-only.
#include "support/firmware.h"
