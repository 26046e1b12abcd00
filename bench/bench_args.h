// The one reader of the benchmark programs' command lines. An option
// takes a whole number within the program's range, one of its known
// choices, or a text; anything else (an unknown option, a value missing,
// out of range or not a number) ends the program with one line on
// standard error, the usage on standard output and exit status 2, before
// anything is measured. --help and -h print the usage and exit 0.
//
//   bench::Args args(argc, argv, "fetch_bench --library PATH --port N [--rows N]");
//   while (args.next()) {
//     if (args.is("--library")) sLibrary = args.text();
//     else if (args.is("--rows")) nRows = args.whole<uint64_t>(1, 1000000000);
//     else if (args.is("--mode")) sMode = args.choice({"go", "rgo"});
//     else args.unknown();
//   }
//   args.require("--library", !sLibrary.empty());
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class Args {
 public:
  // pszUsage begins with the program's name.
  Args(int argc, char** argv, const char* pszUsage) : m_argc(argc), m_argv(argv), m_pszUsage(pszUsage) {}

  // Steps to the next option: false when there is none left.
  bool next() {
    if (m_i + 1 >= m_argc) return false;
    ++m_i;
    m_sOption = m_argv[m_i];
    if (m_sOption == "--help" || m_sOption == "-h") {
      std::printf("usage: %s\n", m_pszUsage);
      std::exit(0);
    }
    return true;
  }

  bool is(std::string_view sName) const { return m_sOption == sName; }

  // The option's value as it stands.
  std::string text() { return value(); }

  // The option's value, a whole number from nMin to nMax (digits only).
  template <typename T>
  T whole(T nMin, T nMax) {
    const std::string s = value();
    uint64_t n = 0;
    bool bOk = !s.empty() && s.size() <= 19;
    for (char c : s) {
      if (c < '0' || c > '9') {
        bOk = false;
        break;
      }
      n = n * 10 + uint64_t(c - '0');
    }
    if (!bOk || n < uint64_t(nMin) || n > uint64_t(nMax)) {
      fail(m_sOption + " is '" + s + "': give a whole number from " + std::to_string(nMin) + " to " +
           std::to_string(nMax));
    }
    return T(n);
  }

  // The option's value, one of the choices.
  std::string choice(std::initializer_list<std::string_view> choices) {
    return choice(std::vector<std::string_view>(choices));
  }
  std::string choice(const std::vector<std::string_view>& choices) {
    const std::string s = value();
    if (!known(s, choices)) fail(m_sOption + " is '" + s + "': give one of " + joined(choices));
    return s;
  }

  // What follows the option to the end, each one of the choices (a
  // program's "--shapes [KEY...]").
  std::vector<std::string_view> rest(const std::vector<std::string_view>& choices) {
    std::vector<std::string_view> a;
    for (++m_i; m_i < m_argc; ++m_i) {
      if (!known(m_argv[m_i], choices)) {
        fail(m_sOption + " takes '" + m_argv[m_i] + "': give some of " + joined(choices));
      }
      a.emplace_back(m_argv[m_i]);
    }
    return a;
  }

  // The option's value, a comma-separated list of the choices.
  std::string choiceList(std::initializer_list<std::string_view> choices) {
    const std::vector<std::string_view> aChoices(choices);
    const std::string s = value();
    size_t nFrom = 0;
    while (true) {
      const size_t nEnd = std::min(s.find(',', nFrom), s.size());
      const std::string_view sItem = std::string_view(s).substr(nFrom, nEnd - nFrom);
      if (!known(sItem, aChoices)) {
        fail(m_sOption + " holds '" + std::string(sItem) + "': give some of " + joined(aChoices) + ", comma-separated");
      }
      if (nEnd == s.size()) return s;
      nFrom = nEnd + 1;
    }
  }

  // The option's value, a file that is there (not a folder).
  std::string file() {
    const std::string s = value();
    struct stat st {};
    if (::stat(s.c_str(), &st) != 0) fail(m_sOption + " " + s + ": no such file");
    if (S_ISDIR(st.st_mode)) fail(m_sOption + " " + s + " is a folder, not a file");
    return s;
  }

  [[noreturn]] void unknown() const { fail("unknown option '" + m_sOption + "'"); }

  // An option the program cannot run without.
  void require(std::string_view sName, bool bGiven) const {
    if (!bGiven) fail(std::string(sName) + " is needed");
  }

  // One line that says what is wrong, then the usage; exit status 2.
  [[noreturn]] void fail(const std::string& sText) const {
    std::printf("usage: %s\n", m_pszUsage);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name().c_str(), sText.c_str());
    std::exit(2);
  }

 private:
  static bool known(std::string_view s, const std::vector<std::string_view>& choices) {
    for (std::string_view c : choices) {
      if (s == c) return true;
    }
    return false;
  }

  static std::string joined(const std::vector<std::string_view>& choices) {
    std::string s;
    for (std::string_view c : choices) s += (s.empty() ? "" : ", ") + std::string(c);
    return s;
  }

  std::string value() {
    if (m_i + 1 >= m_argc) fail(m_sOption + " needs a value");
    return m_argv[++m_i];
  }

  std::string name() const {
    const std::string_view s(m_pszUsage);
    return std::string(s.substr(0, s.find(' ')));
  }

  int m_argc;
  char** m_argv;
  const char* m_pszUsage;
  int m_i = 0;
  std::string m_sOption;
};

}  // namespace bench
