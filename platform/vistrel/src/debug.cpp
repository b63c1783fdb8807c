// The debug sink interface has no out-of-line parts; the default sink is in tools.cpp.
#include "vistrel/debug.h"
