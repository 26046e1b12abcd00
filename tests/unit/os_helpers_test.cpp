#include "corvantasql/base/os_helpers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace corvantasql;
namespace fs = std::filesystem;

namespace {

using Tokens = std::vector<std::string>;

// A fresh directory under the system's temporary directory, removed after.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string s = (fs::temp_directory_path() / "cvt-os-XXXXXX").string();
    ASSERT_NE(mkdtemp(s.data()), nullptr);
    m_dir = s;
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

}  // namespace

TEST(CommandLine, Split) {
  struct {
    std::string s;
    Tokens as;
  } aCases[] = {
      {"open \"/Applications/My Browser.app\" https://idp.example/auth?a=1&b=2",
       {"open", "\"/Applications/My Browser.app\"", "https://idp.example/auth?a=1&b=2"}},
      {"   a   b  ", {"a", "b"}},  // no empty tokens from runs of blanks
      {"", {}},
      {" \t\n ", {}},
      {"a\tb c", {"a\tb", "c"}},  // only the blank separates
      {"x\"y z\"w v", {"x\"y z\"w", "v"}},  // a quote inside a token groups as well
      {"\"a b\"\"c d\" e", {"\"a b\"\"c d\"", "e"}},
      {"\"unterminated quote here", {"\"unterminated quote here"}},
      {"a \"\" b", {"a", "\"\"", "b"}},
      {"\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
      {"a\xFF b", {"a\xEF\xBF\xBD", "b"}},  // an invalid byte becomes U+FFFD
      {"\xE2\x80\x83lead and trail\xE2\x80\x83", {"lead", "and", "trail"}},  // Unicode space trimmed
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(splitCommandLine(c.s), c.as) << c.s;
  }
}

TEST(CommandLine, Parse) {
  auto [cl, err] = parseCommandLine("\"/opt/my browser/run\" --new-tab \"a b\" https://x");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(cl.sProgram, "/opt/my browser/run");
  EXPECT_EQ(cl.asArgs, (Tokens{"--new-tab", "\"a b\"", "https://x"}));

  auto [cl2, err2] = parseCommandLine("xdg-open");
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(cl2.sProgram, "xdg-open");
  EXPECT_TRUE(cl2.asArgs.empty());

  for (const char* psz : {"", "   "}) {
    auto [cl3, err3] = parseCommandLine(psz);
    ASSERT_TRUE(err3);
    EXPECT_EQ(err3.text(), "Program name is missing from command line");
  }
}

TEST(CommandLine, ExecStartsWithoutShellAndReaps) {
  EXPECT_TRUE(execCommandLine("/bin/true").ok());
  EXPECT_TRUE(execCommandLine("true ignored arguments").ok());  // looked up in PATH
  // The reaper collects the children by itself: soon this process has none
  // left, running or zombie. Looked at without collecting them (WNOWAIT),
  // for as long as a loaded machine may take to run the two programs.
  bool bNoChildren = false;
  for (int i = 0; i < 6000 && !bNoChildren; ++i) {
    siginfo_t info{};
    bNoChildren = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    if (!bNoChildren) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bNoChildren) << "a child was left for the caller to collect";
}

TEST(CommandLine, ExecErrors) {
  plat::Error err = execCommandLine("/nonexistent/program-that-is-not-there --flag");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/nonexistent/program-that-is-not-there"), std::string::npos) << err.text();
  plat::Error errPath = execCommandLine("cvt-no-such-program-anywhere-in-path");
  ASSERT_TRUE(errPath);
  EXPECT_EQ(errPath.text(),
            "Failed to start program \"cvt-no-such-program-anywhere-in-path\": No such file or directory");
  EXPECT_EQ(execCommandLine("  ").text(), "Program name is missing from command line");
  // Only quotes: the program name is empty, which cannot be started.
  EXPECT_EQ(execCommandLine("\"\" x").text(), "Failed to start program \"\": No such file or directory");
}

// No shell runs the command line: shell syntax reaches the program as
// plain arguments and does nothing.
TEST_F(TempDir, ExecRunsNoShell) {
  const fs::path marker = m_dir / "marker";
  ASSERT_TRUE(execCommandLine("/bin/echo hi;touch " + marker.string()).ok());
  ASSERT_TRUE(execCommandLine("/bin/echo $(touch " + marker.string() + ")").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(marker));
  // The program really runs, with its arguments split at blanks.
  ASSERT_TRUE(execCommandLine("/usr/bin/touch " + marker.string()).ok());
  for (int i = 0; i < 6000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}

// The program's standard streams are the null device, and it inherits no
// other descriptor of ours, even one without close-on-exec.
TEST_F(TempDir, ExecStreamsAndDescriptors) {
  const fs::path script = m_dir / "probe.sh";
  {
    std::ofstream f(script);
    // Read in command substitutions, so that the shell's own descriptors
    // are looked at before any redirection.
    f << "#!/bin/sh\n"
         "a0=$(readlink /proc/$$/fd/0); a1=$(readlink /proc/$$/fd/1); a2=$(readlink /proc/$$/fd/2)\n"
         "all=$(for fd in /proc/$$/fd/*; do readlink \"$fd\"; done)\n"
         "printf '%s\\n%s\\n%s\\n%s\\n' \"$a0\" \"$a1\" \"$a2\" \"$all\" > \"$1.tmp\"\n"
         "mv \"$1.tmp\" \"$1\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const int fdLeak = open("/dev/zero", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fdLeak, 3);
  const fs::path out = m_dir / "out";
  ASSERT_TRUE(execCommandLine(script.string() + " " + out.string()).ok());
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(fdLeak);
  std::ifstream f(out);
  std::string sLine;
  std::vector<std::string> asLines;
  while (std::getline(f, sLine)) asLines.push_back(sLine);
  ASSERT_GE(asLines.size(), 3u);
  EXPECT_EQ(asLines[0], "/dev/null");
  EXPECT_EQ(asLines[1], "/dev/null");
  EXPECT_EQ(asLines[2], "/dev/null");
  for (size_t i = 3; i < asLines.size(); ++i) {
    EXPECT_NE(asLines[i], "/dev/zero") << "the program inherited our descriptor";
  }
  EXPECT_GT(asLines.size(), 3u);  // the walk over the descriptors ran
}

TEST_F(TempDir, EnsureWritableFile) {
  const fs::path file = m_dir / "out.csv";
  ASSERT_TRUE(ensureWritableFile(file.string()).ok());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  {
    std::ofstream(file) << "keep me";
  }
  ASSERT_TRUE(ensureWritableFile(file.string()).ok());
  EXPECT_EQ(fs::file_size(file), 7u);  // not truncated

  // 0666 before the umask.
  const mode_t uOld = umask(0);
  const fs::path file2 = m_dir / "mode";
  ASSERT_TRUE(ensureWritableFile(file2.string()).ok());
  umask(uOld);
  struct stat st {};
  ASSERT_EQ(stat(file2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  plat::Error err = ensureWritableFile(m_dir.string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(m_dir.string()), std::string::npos);
  EXPECT_TRUE(ensureWritableFile((m_dir / "missing-dir" / "f").string()));
  EXPECT_TRUE(ensureWritableFile(""));
}

// A named pipe without a reader makes the check fail rather than hang.
TEST_F(TempDir, EnsureWritableFileDoesNotHangOnPipe) {
  const fs::path fifo = m_dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ensureWritableFile(fifo.string()));
}

TEST(OS, UserName) {
  struct passwd* pw = getpwuid(geteuid());
  const std::string sWant = pw ? pw->pw_name : "";
  EXPECT_EQ(getOSUserName(), sWant);
}

TEST(OS, ProgramPaths) {
  EXPECT_EQ(absoluteProgramPath("/usr/bin/R", "/home/u"), "/usr/bin/R");
  EXPECT_EQ(absoluteProgramPath("./bin/app", "/home/u"), "/home/u/bin/app");
  EXPECT_EQ(absoluteProgramPath("bin/app", "/home/u"), "/home/u/bin/app");
  EXPECT_EQ(absoluteProgramPath("", "/home/u"), "-");
  EXPECT_EQ(pathBaseName("/usr/bin/R"), "R");
  EXPECT_EQ(pathBaseName("/usr/bin/"), "bin");
  EXPECT_EQ(pathBaseName("R"), "R");
  EXPECT_EQ(pathBaseName("/"), "/");
  EXPECT_EQ(pathBaseName("-"), "-");
  EXPECT_EQ(pathBaseName(""), ".");
}
