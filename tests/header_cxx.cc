// Compiles the public header as C++ with every warning enabled.
#include "quarn.h"

int quarn_header_compiles_as_cxx() { return QUARN_ABI_VERSION; }
