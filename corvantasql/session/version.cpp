/*
 * Defines the replaceable library version and two fixed texts, the platform and the run-time
 * description, which the preprocessor joins from literals.
 */
#include "corvantasql/session/version.h"

namespace corvantasql {

SharedText G_sVersionNumber{kLibraryVersion};

#if defined(__linux__) && defined(__x86_64__)
#define CVT_PLATFORM_TEXT "linux amd64"
#elif defined(__linux__) && defined(__aarch64__)
#define CVT_PLATFORM_TEXT "linux arm64"
#else
#error "unsupported platform"
#endif

const char* const G_sPlatform = CVT_PLATFORM_TEXT;

// Two steps let the argument expand before # quotes it: CVT_STR(__GNUC__) gives "12" for compiler
// 12, CVT_STR2 alone would give "__GNUC__".
#define CVT_STR2(x) #x
#define CVT_STR(x) CVT_STR2(x)
#if defined(__clang__)
#define CVT_RUNTIME_VERSION \
  "clang++ " CVT_STR(__clang_major__) "." CVT_STR(__clang_minor__) "." CVT_STR(__clang_patchlevel__)
#elif defined(__GNUC__)
#define CVT_RUNTIME_VERSION "g++ " CVT_STR(__GNUC__) "." CVT_STR(__GNUC_MINOR__) "." CVT_STR(__GNUC_PATCHLEVEL__)
#else
#define CVT_RUNTIME_VERSION "c++ " CVT_STR(__cplusplus)
#endif

const char* const G_sRuntime = CVT_RUNTIME_VERSION " " CVT_PLATFORM_TEXT;

}  // namespace corvantasql

#undef CVT_RUNTIME_VERSION
#undef CVT_PLATFORM_TEXT
#undef CVT_STR
#undef CVT_STR2
