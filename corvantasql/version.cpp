/*
 * Defines the library version text and a platform name fixed at compile time; other targets stop
 * the build.
 */
#include "corvantasql/version.h"

namespace corvantasql {

SharedText G_sVersionNumber{kLibraryVersion};

#if defined(__linux__) && defined(__x86_64__)
const char* const G_sPlatform = "linux amd64";
#elif defined(__linux__) && defined(__aarch64__)
const char* const G_sPlatform = "linux arm64";
#else
#error "unsupported platform"
#endif

}  // namespace corvantasql
