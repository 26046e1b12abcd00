// The library's sanitizer checks in a program that links it as the shared
// object (see library_own_checks.h).
#include "library_own_checks.h"
