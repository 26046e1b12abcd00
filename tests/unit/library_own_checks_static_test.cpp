// The library's sanitizer checks in a program that links its static
// libraries (see library_own_checks.h).
#include "library_own_checks.h"
