// Failures of the core, with a kind a caller can branch on. The class is part
// of the C++ API, so it is declared in the public header.
#pragma once

#include <zarkload/error.h>
