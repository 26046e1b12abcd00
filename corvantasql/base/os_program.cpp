/*
 * Finds the path of the running program through the /proc/self/exe link and derives the base name
 * from it, with "-" as the shared answer on failure. The working directory is captured once,
 * during static initialisation, because a later chdir would change what a relative path means.
 * Both system reads retry with a doubled buffer until the text fits or a size limit is passed.
 */
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "corvantasql/base/driver_context.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/os_helpers.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

std::string programErrnoText(int nErr) { return std::system_category().message(nErr); }

std::string currentDirectory() {
  std::string s(256, '\0');
  for (;;) {
    if (getcwd(s.data(), s.size()) != nullptr) {
      s.resize(std::char_traits<char>::length(s.c_str()));
      return s;
    }
    // Only ERANGE, a buffer too small, is worth another try; any other error gives the empty text
    // that getOSProgramName tests for.
    if (errno != ERANGE || s.size() > (1u << 20)) return std::string();
    s.resize(s.size() * 2);
  }
}

// The working directory when the library was loaded, against which a
// relative program path is resolved.
const std::string g_sStartDir = currentDirectory();

plat::Result<std::string> readProgramPath() {
  std::string s(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", s.data(), s.size());
    if (n < 0) {
      return {std::string(), plat::Errorf("readlink /proc/self/exe: %v", programErrnoText(errno))};
    }
    // readlink cuts a long path without an error and adds no terminating zero, so a completely
    // filled buffer may hold a truncated path.
    if (static_cast<size_t>(n) < s.size()) {
      s.resize(static_cast<size_t>(n));
      break;
    }
    if (s.size() > (1u << 20)) {
      return {std::string(), plat::Error::New("readlink /proc/self/exe: path too long")};
    }
    s.resize(s.size() * 2);
  }
  // A program file replaced or removed since it was started still names its
  // old path, with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return {std::move(s), plat::Error()};
}

}  // namespace

std::string getOSProgramName(const driverContext& con) {
  auto [sPath, err] = readProgramPath();
  if (err) {
    if (con.hasDebugLog()) debugLog(plat::Logf("getOSProgramName err=%v", err));
    return "-";
  }
  if (!sPath.empty() && sPath.front() != '/' && g_sStartDir.empty()) return "-";
  return absoluteProgramPath(sPath, g_sStartDir);
}

std::string getOSProgramBaseName(const driverContext& con) {
  const std::string sName = getOSProgramName(con);
  if (sName == "-") return sName;
  return pathBaseName(sName);
}

}  // namespace corvantasql
