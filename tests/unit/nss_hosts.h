// Test host names through the system resolver without touching the
// machine's own files: the test program runs under libnss_wrapper, which
// answers host look-ups from a hosts file of the test's own.
//
// A test program that includes this calls runUnderNssWrapper(hosts text)
// first thing in main. The first time through it writes the hosts file,
// puts NSS_WRAPPER_HOSTS and LD_PRELOAD into the environment and executes
// itself again; the second time through it finds NSS_WRAPPER_HOSTS set and
// simply returns. Under AddressSanitizer the sanitizer's runtime must come
// first among the preloaded libraries, so the runtime this process was
// started with is put ahead of the wrapper. When the wrapper is not
// installed nothing happens, and nssWrapperActive() tells the tests to
// skip (to fail under CI, real_peer.h).
#pragma once

#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace nss_hosts {

inline const char* const kWrapperPaths[] = {
    "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
    "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
    "/usr/lib/libnss_wrapper.so",
};

inline std::string wrapperPath() {
  for (const char* p : kWrapperPaths) {
    if (::access(p, R_OK) == 0) return p;
  }
  return std::string();
}

// The path of the loaded AddressSanitizer runtime, if this process has one.
inline std::string asanRuntimePath() {
  std::string sPath;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* pv) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libasan.so") != nullptr) {
          *static_cast<std::string*>(pv) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &sPath);
  return sPath;
}

inline bool nssWrapperActive() {
  const char* p = std::getenv("NSS_WRAPPER_HOSTS");
  const char* q = std::getenv("LD_PRELOAD");
  return p != nullptr && *p != 0 && q != nullptr && std::strstr(q, "libnss_wrapper") != nullptr;
}

// Why the tests cannot run, for their skip message; empty when they can.
inline std::string skipReason() {
  if (nssWrapperActive()) return std::string();
  if (wrapperPath().empty()) return "libnss_wrapper is not installed (Debian package libnss-wrapper)";
  return "the program did not restart itself under libnss_wrapper";
}

// Removes the hosts file made for this run when the program ends.
struct RemoveHostsFile {
  std::string sFile;
  ~RemoveHostsFile() {
    if (sFile.rfind("/tmp/cvt-nss-", 0) != 0) return;
    std::remove(sFile.c_str());
    std::remove(sFile.substr(0, sFile.rfind('/')).c_str());
  }
};

inline void runUnderNssWrapper(int argc, char** argv, const std::string& sHosts) {
  (void)argc;
  if (const char* p = std::getenv("NSS_WRAPPER_HOSTS"); p != nullptr) {
    static RemoveHostsFile s_remove{p};
    return;
  }
  std::string sWrapper = wrapperPath();
  if (sWrapper.empty()) return;

  char szDir[] = "/tmp/cvt-nss-XXXXXX";
  if (::mkdtemp(szDir) == nullptr) return;
  std::string sFile = std::string(szDir) + "/hosts";
  {
    std::ofstream f(sFile);
    f << sHosts;
    if (!f) return;
  }
  std::string sPreload = sWrapper;
  std::string sAsan = asanRuntimePath();
  if (!sAsan.empty()) sPreload = sAsan + ":" + sPreload;
  if (const char* p = std::getenv("LD_PRELOAD"); p != nullptr && *p != 0) sPreload += std::string(":") + p;
  ::setenv("NSS_WRAPPER_HOSTS", sFile.c_str(), 1);
  ::setenv("LD_PRELOAD", sPreload.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Could not restart: carry on, and the tests skip.
  ::unsetenv("NSS_WRAPPER_HOSTS");
}

}  // namespace nss_hosts
