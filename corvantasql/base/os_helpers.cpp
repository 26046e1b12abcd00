/*
 * Helpers for program paths, the OS user's name, starting a program and probing a file for
 * writing. Starting a program is the one longer path: execCommandLine has parseCommandLine split
 * the line, spawns the result through posix_spawnp without a shell, then hands the pid to
 * reapWhenDone. Failures come back as error values, and a started program's exit status is
 * collected but not reported.
 */
#include "corvantasql/base/os_helpers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/format.h"
#include "corvantasql/base/text_utf8.h"

extern char** environ;

namespace corvantasql {

namespace {

std::string errnoText(int nErr) { return std::system_category().message(nErr); }

}  // namespace

// Works on the text alone, without looking at the file system. With the start directory "/x",
// "./a" gives "/x/a" and "../a" gives "/x/../a"; an empty path gives "-".
std::string absoluteProgramPath(std::string_view sPath, std::string_view sStartDir) {
  if (sPath.empty()) return "-";
  if (sPath.front() == '/') return std::string(sPath);
  if (sPath.size() > 2 && sPath.starts_with("./")) sPath.remove_prefix(2);
  std::string s(sStartDir);
  s += '/';
  s += sPath;
  return s;
}

// Trailing slashes go first, so "/usr/lib/" gives "lib". The trimming stops at one character,
// which keeps "///" as "/" rather than emptying it.
std::string pathBaseName(std::string_view sPath) {
  if (sPath.empty()) return ".";
  while (sPath.size() > 1 && sPath.back() == '/') sPath.remove_suffix(1);
  if (sPath == "/") return "/";
  const size_t nSlash = sPath.rfind('/');
  if (nSlash != std::string_view::npos) sPath.remove_prefix(nSlash + 1);
  return std::string(sPath);
}

std::string getOSUserName() {
  // sysconf may return -1 when there is no fixed limit, hence the 1024 bytes to start from. The
  // size is only a hint: the loop below doubles the buffer on ERANGE until it reaches 1 MiB, and
  // any other failure or an unknown user gives an empty name.
  long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(nSize > 0 ? static_cast<size_t>(nSize) : 1024, '\0');
  struct passwd pw {};
  struct passwd* pResult = nullptr;
  for (;;) {
    const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &pResult);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || pResult == nullptr || pResult->pw_name == nullptr) return std::string();
    return std::string(pResult->pw_name);
  }
}

// Only spaces outside quotes separate tokens, and the quote marks stay in them: a "b c" d gives
// three tokens, the second still quoted. A quote left open runs to the end of the line.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine) {
  const std::string_view s = trimSpace(sCommandLine);
  std::vector<std::string> as;
  std::string sToken;
  bool bInToken = false;
  bool bInQuotes = false;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = decodeRune(s.substr(i));
    i += r.len;
    if (!bInToken) {
      // Skipping here lets a run of spaces separate two tokens without making empty ones between
      // them.
      if (r.cp == U' ') continue;
      bInToken = true;
      sToken.clear();
      appendRune(sToken, r.cp);
      if (r.cp == U'"') bInQuotes = true;
      continue;
    }
    if (r.cp == U' ' && !bInQuotes) {
      as.push_back(std::move(sToken));
      sToken.clear();
      bInToken = false;
      continue;
    }
    appendRune(sToken, r.cp);
    if (r.cp == U'"') bInQuotes = !bInQuotes;
  }
  if (bInToken) as.push_back(std::move(sToken));
  return as;
}

plat::Result<CommandLine> parseCommandLine(std::string_view sCommandLine) {
  std::vector<std::string> asTokens = splitCommandLine(sCommandLine);
  if (asTokens.empty()) {
    return {CommandLine{}, plat::Error::New("Program name is missing from command line")};
  }
  // A view into the first token, so that token must stay in place until the name is copied; the
  // moves below start at the second one.
  std::string_view sProgram = asTokens.front();
  while (!sProgram.empty() && sProgram.front() == '"') sProgram.remove_prefix(1);
  while (!sProgram.empty() && sProgram.back() == '"') sProgram.remove_suffix(1);
  CommandLine cl;
  cl.sProgram = std::string(sProgram);
  cl.asArgs.assign(std::make_move_iterator(asTokens.begin() + 1), std::make_move_iterator(asTokens.end()));
  return {std::move(cl), plat::Error()};
}

namespace {

// RAII for the spawn attribute objects.
struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  // The result of the init call, kept so that the destructor destroys only what was initialised.
  int rc;
  SpawnFileActions() : rc(posix_spawn_file_actions_init(&fa)) {}
  ~SpawnFileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&fa);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  int rc;
  SpawnAttr() : rc(posix_spawnattr_init(&attr)) {}
  ~SpawnAttr() {
    if (rc == 0) posix_spawnattr_destroy(&attr);
  }
};

void reapWhenDone(pid_t pid) {
  // The child is collected by a detached thread that waits for it, so it
  // never stays behind as a zombie and no process-wide SIGCHLD handling is
  // disturbed. Should no thread be available, it is collected if it has
  // already ended and otherwise left to the process's end.
  try {
    // The pid is captured by value because the thread outlives this call.
    std::thread([pid] {
      int nStatus = 0;
      while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    int nStatus = 0;
    (void)waitpid(pid, &nStatus, WNOHANG);
  }
}

}  // namespace

plat::Error execCommandLine(std::string_view sCommandLine) {
  auto [cl, err] = parseCommandLine(sCommandLine);
  if (err) return err;
  // A program name or argument cannot carry a NUL byte through exec.
  if (cl.sProgram.find('\0') != std::string::npos) {
    return plat::Errorf("Failed to start program %q: invalid program name", cl.sProgram);
  }
  for (const std::string& s : cl.asArgs) {
    if (s.find('\0') != std::string::npos) {
      return plat::Errorf("Failed to start program %q: invalid argument", cl.sProgram);
    }
  }

  SpawnFileActions actions;
  SpawnAttr attrs;
  if (actions.rc != 0 || attrs.rc != 0) {
    return plat::Errorf("Failed to start program %q: %v", cl.sProgram,
                                          errnoText(actions.rc != 0 ? actions.rc : attrs.rc));
  }
  // These calls return the error number instead of setting errno. Each step runs only while rc is
  // 0, so the first failure is the one reported.
  int rc = posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The program gets no other descriptor of this process (sockets, files).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
#endif
  // The program starts with no blocked signals and default signal handling,
  // whatever the calling thread and the host had set up.
  sigset_t setEmpty;
  sigset_t setAll;
  sigemptyset(&setEmpty);
  sigfillset(&setAll);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attrs.attr, &setEmpty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attrs.attr, &setAll);
  // Without these flags the spawn would ignore the mask and the default set stored above.
  if (rc == 0) rc = posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    return plat::Errorf("Failed to start program %q: %v", cl.sProgram, errnoText(rc));
  }

  // The pointers lead into cl's own strings, which must not change until the spawn returns. The
  // two extra places are for the program name and the closing null pointer.
  std::vector<char*> apszArgv;
  apszArgv.reserve(cl.asArgs.size() + 2);
  apszArgv.push_back(cl.sProgram.data());
  for (std::string& s : cl.asArgs) apszArgv.push_back(s.data());
  apszArgv.push_back(nullptr);

  pid_t pid = 0;
  // A program name without a slash is searched for in PATH.
  rc = posix_spawnp(&pid, cl.sProgram.c_str(), &actions.fa, &attrs.attr, apszArgv.data(), environ);
  if (rc != 0) {
    return plat::Errorf("Failed to start program %q: %v", cl.sProgram, errnoText(rc));
  }
  reapWhenDone(pid);
  return plat::Error();
}

// Opening is the whole test: a missing file is created and stays behind, while an existing one
// keeps its content, since O_TRUNC is not given.
plat::Error ensureWritableFile(const std::string& sFileName) {
  if (sFileName.find('\0') != std::string::npos) {
    return plat::Errorf("open %v: invalid file name", sFileName);
  }
  // O_NONBLOCK: a named pipe without a reader must not make this check hang.
  const int fd = open(sFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    return plat::Errorf("open %v: %v", sFileName, errnoText(errno));
  }
  close(fd);
  return plat::Error();
}

}  // namespace corvantasql
