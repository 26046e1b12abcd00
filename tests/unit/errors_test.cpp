/*
 * Checks how an error's text, code and kind come through wrapping, chaining and listing, and how a
 * call stack is cut down to a line of module names. Error texts go through splitErrorText, so
 * message, stack lines and cause can be compared apart, although paths and line numbers vary
 * between builds. Codes and kinds are tested on tables of nested errors, where the answer may come
 * from the error itself or from one deeper inside. The stack summary is checked on the live
 * process and on hand-made frames, whose expected order is the reverse of their order in the
 * vector.
 */
#include "corvantasql/base/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "error_text.h"
#include "platform/stack.h"
#include "platform/format.h"

namespace {

using corvantasql::Error;
using testing_errors::ErrorText;
using testing_errors::splitErrorText;

// readlink writes no terminator, so the string is built from the returned length. A failed call
// gives an empty string, and a path longer than 4095 bytes would be cut without notice.
std::string executablePath() {
  char sz[4096];
  ssize_t n = readlink("/proc/self/exe", sz, sizeof sz - 1);
  return n > 0 ? std::string(sz, size_t(n)) : std::string();
}

// The TEST macro puts each body in a TestBody method of a class whose name ends in _Test, so the
// suffix fits every test here. Only the line number ties the frame to one particular call.
bool isTestBody(const testing_errors::FrameLine& f, int nLine) {
  return f.sFunction.ends_with("_Test::TestBody") && f.sFile == "errors_test.cpp" && f.nLine == nLine;
}

TEST(FormatError, MessageThenStackFromFormatErrorItself) {
  // Has to stay directly above the formatError call, since a line put between them would make the
  // expected number wrong.
  const int nLine = __LINE__ + 1;
  Error err = corvantasql::formatError(Error(), "boom %v of %q", 7, "x");
  ASSERT_TRUE(err);
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.sMessage, "boom 7 of \"x\"");
  EXPECT_TRUE(t.bWellFormed) << err.text();
  EXPECT_EQ(t.sRest, "");
  // An ASSERT, because the checks below index frames 0 to 2 and would read past the end of a
  // shorter vector.
  ASSERT_GE(t.aFrames.size(), 3u) << err.text();
  // formatError itself first (its body, then the template that formatted
  // the message), then the code that raised the error.
  EXPECT_EQ(t.aFrames[0].sFunction, "corvantasql::formatErrorMessage");
  EXPECT_EQ(t.aFrames[0].sFile, "errors.cpp");
  // The template arguments are deduced from the call above: 7 is an int, and "x" is a char [2]
  // with its terminator. Other arguments there need another name here.
  EXPECT_EQ(t.aFrames[1].sFunction, "corvantasql::formatError<int, char [2]>");
  EXPECT_EQ(t.aFrames[1].sFile, "errors.h");
  EXPECT_TRUE(isTestBody(t.aFrames[2], nLine)) << t.aFrames[2].sFunction << " " << t.aFrames[2].sFile << ":"
                                                << t.aFrames[2].nLine;
  EXPECT_LE(t.aFrames.size(), 64u);
  // No frame of the capture or of the text builder.
  for (const auto& f : t.aFrames) {
    EXPECT_EQ(f.sFunction.find("formatStackTrace"), std::string::npos) << f.sFunction;
    EXPECT_EQ(f.sFunction.find("captureStack"), std::string::npos) << f.sFunction;
  }
}

TEST(FormatError, CauseFollowsTheStack) {
  Error inner = corvantasql::formatError(Error(), "inner");
  Error outer = corvantasql::formatError(inner, "outer %d", 2);
  ErrorText t = splitErrorText(outer.text());
  EXPECT_EQ(t.sMessage, "outer 2");
  EXPECT_FALSE(t.aFrames.empty());
  // splitErrorText stops at the first line that does not begin with " at ", which is the "Caused
  // by" line. The rest therefore holds the whole inner text, with the inner error's own stack
  // lines.
  EXPECT_EQ(t.sRest, "\nCaused by " + inner.text());
  EXPECT_TRUE(outer.is(inner));
  EXPECT_TRUE(outer.text().ends_with(inner.text()));
}

TEST(FormatError, CauseWithEmptyTextAddsNothing) {
  // An empty list gives an error that is set but has no words, which is the case where a "Caused
  // by" line would have nothing after it.
  Error empty = corvantasql::enumerateErrors({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.text(), "");
  Error err = corvantasql::formatError(empty, "message");
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.sMessage, "message");
  EXPECT_EQ(t.sRest, "");
  EXPECT_EQ(err.text().find("Caused by"), std::string::npos);
}

TEST(FormatStackTrace, FirstFrameIsTheCallerOfTheBuilder) {
  const int nLine = __LINE__ + 1;
  // The view is copied into s within this statement, while the temporary it was taken from still
  // lives.
  std::string s(corvantasql::formatStackTrace(Error::New("the cause"), "warning %v", 511).view());
  ErrorText t = splitErrorText(s);
  EXPECT_EQ(t.sMessage, "warning 511");
  ASSERT_FALSE(t.aFrames.empty());
  EXPECT_TRUE(isTestBody(t.aFrames[0], nLine)) << s;
  EXPECT_EQ(t.sRest, "\nCaused by the cause");
  EXPECT_EQ(corvantasql::formatStackTraceMessage(Error(), "plain").view().find("Caused by"), std::string::npos);
}

volatile int g_nSink = 0;

// Must not be inlined, so that each level has a real frame. A call with n leaves n + 1 of them on
// the stack.
[[gnu::noinline]] Error errorAtDepth(int n) {
  if (n == 0) return corvantasql::formatError(Error(), "deep");
  Error err = errorAtDepth(n - 1);
  g_nSink = g_nSink + 1;  // keeps the recursion from becoming a loop or a tail call
  return err;
}

TEST(FormatError, AtMost64StackLines) {
  // Depth 100 puts 101 frames of the recursion on the stack, well over the limit. That the last
  // line kept is still errorAtDepth shows that the outermost frames are the ones dropped.
  Error err = errorAtDepth(100);
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.aFrames.size(), 64u);
  EXPECT_TRUE(t.bWellFormed);
  EXPECT_EQ(t.aFrames[0].sFunction, "corvantasql::formatErrorMessage");
  EXPECT_EQ(t.aFrames.back().sFunction, "(anonymous namespace)::errorAtDepth");
}

TEST(ChainError, Cases) {
  Error a = Error::New("first");
  Error b = Error::New("second");
  EXPECT_FALSE(corvantasql::chainError(Error(), Error()));
  // sameAs asks for the very same error: with only one side set, that error is handed back
  // unwrapped and its text gains nothing.
  EXPECT_TRUE(corvantasql::chainError(a, Error()).sameAs(a));
  Error onlySecond = corvantasql::chainError(Error(), b);
  EXPECT_TRUE(onlySecond.sameAs(b));
  EXPECT_EQ(onlySecond.text(), "second");
  EXPECT_EQ(corvantasql::chainError(a, b).text(), "first\nFollowed by second");

  EXPECT_FALSE(corvantasql::chainErrorsPlain(Error(), Error()));
  EXPECT_TRUE(corvantasql::chainErrorsPlain(a, Error()).sameAs(a));
  EXPECT_TRUE(corvantasql::chainErrorsPlain(Error(), b).sameAs(b));
  EXPECT_EQ(corvantasql::chainErrorsPlain(a, b).text(), "first\nsecond");
  // Chains of chains keep their order.
  Error c = Error::New("third");
  EXPECT_EQ(corvantasql::chainError(corvantasql::chainError(a, b), c).text(),
            "first\nFollowed by second\nFollowed by third");
}

TEST(EnumerateErrors, EntriesNumberedAndSeparated) {
  Error err = corvantasql::enumerateErrors({Error::New("a"), Error::New("b\nmore"), Error::New("c")});
  // The line break inside the second entry stays as it is, so a line of the list need not begin
  // with "Error N of M".
  EXPECT_EQ(err.text(), "Error 1 of 3: a\nError 2 of 3: b\nmore\nError 3 of 3: c");
  EXPECT_EQ(corvantasql::enumerateErrors({Error::New("only")}).text(), "Error 1 of 1: only");
  Error empty = corvantasql::enumerateErrors({});
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.text(), "");
}

// Whether an error tells of a kind among others: its own, a wrapped
// error's, either part of a chain, at any depth. And of two errors that
// cannot be joined, the one that tells of what a load left on its table is
// kept, else the first.
TEST(ErrorKinds, ToldAnywhereInsideAndKeptOverTheFirst) {
  const Error open = Error::New("left open").withKind(corvantasql::kLoadLeftOpen);
  const Error kept = Error::New("rows kept").withKind(corvantasql::kLoadRowsKept);
  const Error plain = Error::New("plain");
  // The rows with kLoadRowsKept carry a kind too, so they fail if the search only asks whether
  // some kind is present.
  struct {
    const char* pszName;
    Error err;
    bool bOpen;
  } aCases[] = {
      {"no error", Error(), false},
      {"its own", open, true},
      {"another kind", kept, false},
      {"wrapped", corvantasql::formatError(open, "outer"), true},
      {"wrapped twice", corvantasql::formatError(corvantasql::formatError(open, "a"), "b"), true},
      {"a chain's second", corvantasql::chainError(plain, open), true},
      {"a chain's first, wrapped", corvantasql::formatError(corvantasql::chainErrorsPlain(open, plain), "w"), true},
      {"a chain of neither", corvantasql::chainError(plain, kept), false},
  };
  for (const auto& c : aCases) EXPECT_EQ(c.err.tellsOfKind(corvantasql::kLoadLeftOpen), c.bOpen) << c.pszName;

  // The kept rows are told of only inside this wrapper, and that is enough to win over a plain
  // first error. When both errors tell of a load's leavings, or neither does, the first stays. An
  // empty error gives way to the other.
  const Error wrappedKept = corvantasql::formatError(kept, "outer");
  EXPECT_TRUE(corvantasql::keptOfTwo(plain, wrappedKept).sameAs(wrappedKept));
  EXPECT_TRUE(corvantasql::keptOfTwo(open, kept).sameAs(open));
  EXPECT_TRUE(corvantasql::keptOfTwo(plain, Error::New("other")).sameAs(plain));
  EXPECT_TRUE(corvantasql::keptOfTwo(Error(), plain).sameAs(plain));
  EXPECT_TRUE(corvantasql::keptOfTwo(open, Error()).sameAs(open));
}

// An error's code is its own; without one, that of the error it wraps;
// for a chain, its first error's, else its second's. withKind and withCode
// keep everything else of the error.
TEST(ErrorCode, OwnThenWrappedThenChained) {
  const Error inner = corvantasql::formatError(Error(), "inner").withCode(530);
  const Error coded = corvantasql::formatError(inner, "outer").withCode(531);
  const Error plain = corvantasql::formatError(inner, "outer");
  const Error other = Error::New("other").withCode(3807);
  // The search goes depth first and stops at the first code that is not 0. In the list row, "a"
  // has none, so 3807 is taken and the later 530 is never reached. Numbers in the words do not
  // count: "[Error 530] words alone" has code 0.
  struct {
    const char* pszName;
    Error err;
    int64_t nCode;
  } aCases[] = {
      {"no error", Error(), 0},
      {"an error made without one", Error::New("[Error 530] words alone"), 0},
      {"its own", inner, 530},
      {"its own over its cause's", coded, 531},
      {"its cause's", plain, 530},
      {"its cause's cause's", corvantasql::formatError(plain, "outermost"), 530},
      {"a chain's first", corvantasql::chainError(inner, other), 530},
      {"a chain's second when the first has none", corvantasql::chainError(Error::New("plain"), other), 3807},
      {"a chain of none", corvantasql::chainErrorsPlain(Error::New("a"), Error::New("b")), 0},
      {"a wrapper around a chain", corvantasql::formatError(corvantasql::chainError(Error::New("a"), other), "w"), 3807},
      {"the first of a list that has one",
       corvantasql::enumerateErrors({Error::New("a"), other, inner}), 3807},
      {"a list of none", corvantasql::enumerateErrors({Error::New("a")}), 0},
  };
  for (const auto& c : aCases) EXPECT_EQ(c.err.code(), c.nCode) << c.pszName;

  // A kind is known by the address of its object, as the comparison with &s_kind shows, so the
  // object has to outlive the errors that carry it.
  static const plat::ErrorKind s_kind{"test"};
  const Error both = coded.withKind(s_kind);
  EXPECT_EQ(both.code(), 531);
  EXPECT_EQ(both.kind(), &s_kind);
  EXPECT_EQ(both.text(), coded.text());
  EXPECT_TRUE(both.is(inner));
  // Built from the error that already has a kind, so this shows withCode keeping the kind, as the
  // step before showed withKind keeping the code.
  const Error recoded = both.withCode(7);
  EXPECT_EQ(recoded.code(), 7);
  EXPECT_EQ(recoded.kind(), &s_kind);
  EXPECT_EQ(recoded.text(), coded.text());
  EXPECT_TRUE(recoded.is(inner));
  // Giving a code to no error must not turn it into one.
  EXPECT_FALSE(Error().withCode(5));
}

// For "/usr/bin/python3.11" the slashes found are at 8 and 4, which leaves "bin/python3.11". With
// no slash, npos + 1 wraps to 0 and the whole path is returned, so an empty path stays empty.
std::string lastTwoComponents(const std::string& sPath) {
  size_t nLast = sPath.rfind('/');
  size_t nPrev = sPath.rfind('/', nLast - 1);
  return sPath.substr(nPrev + 1);
}

TEST(SimpleStack, ThisProgramsModuleOnly) {
  // The test program is the only module that is neither run time nor
  // unknown: gtest and this test are linked into it.
  EXPECT_EQ(corvantasql::simpleStack(" "), lastTwoComponents(executablePath()));
}

plat::StackFrame frame(const char* pszModule, const char* pszFile) {
  plat::StackFrame f;
  f.sModule = pszModule;
  f.sFile = pszFile;
  return f;
}

TEST(SimpleStack, ModuleNamesOutermostFirstEachOnce) {
  // A host calling through libffi into the binding layer, which calls the
  // driver (innermost first, as captured).
  std::vector<plat::StackFrame> aFrames = {
      frame("/opt/host/lib/libcorvantasql.so", "/src/corvantasql/clientattr.cpp"),
      frame("/opt/host/lib/libcorvantasql.so", "/src/corvantasql/logon.cpp"),
      frame("/opt/host/lib/libcorvantasql.so", "/src/marvek/goapi.cpp"),
      frame("/opt/host/lib/libcorvantasql.so", "/src/marvek/goapi.cpp"),
      frame("/usr/lib/x86_64-linux-gnu/libffi.so.8", ""),
      frame("/usr/lib/python3.11/lib-dynload/_ctypes.cpython-311-x86_64-linux-gnu.so", ""),
      frame("", ""),
      frame("/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", ""),
      frame("/usr/bin/python3.11", ""),
      frame("/usr/lib/x86_64-linux-gnu/libc.so.6", ""),
      frame("/usr/bin/python3.11", ""),
  };
  // Read from the last frame up: python3.11 comes twice but is named once, at its outermost place.
  // The libc, libstdc++, libffi and nameless frames are left out. Files in the marvek directory
  // appear under their own names, here one goapi.cpp for two frames, while the other frames of the
  // same library share the library's name.
  EXPECT_EQ(corvantasql::simpleStackOf(aFrames, " "),
            "bin/python3.11 lib-dynload/_ctypes.cpython-311-x86_64-linux-gnu.so goapi.cpp lib/libcorvantasql.so");
  EXPECT_EQ(corvantasql::simpleStackOf(aFrames, ", "),
            "bin/python3.11, lib-dynload/_ctypes.cpython-311-x86_64-linux-gnu.so, goapi.cpp, lib/libcorvantasql.so");
  EXPECT_EQ(corvantasql::simpleStackOf({}, " "), "");
  // Paths of one component stay as they are.
  std::vector<plat::StackFrame> aShort = {frame("a.out", ""), frame("/b.out", "")};
  // The leading slash of "/b.out" is dropped, and the frame given last comes first.
  EXPECT_EQ(corvantasql::simpleStackOf(aShort, "|"), "b.out|a.out");
  // A checkout in a directory named like the binding layer's is still the
  // driver's; only the file's own directory counts.
  std::vector<plat::StackFrame> aCheckout = {
      frame("/opt/lib/libcorvantasql.so", "/home/me/marvek/corvantasql/logon.cpp"),
      frame("/opt/lib/libcorvantasql.so", "/home/me/marvek/marvek/go_rows.cpp"),
      frame("/opt/lib/libcorvantasql.so", "marvek/exports.cpp"),
  };
  // The first frame's path has marvek higher up, but its file lies in corvantasql, so it counts
  // under the library's name. The relative path shows that a directory with nothing before it is
  // recognised too.
  EXPECT_EQ(corvantasql::simpleStackOf(aCheckout, " "), "exports.cpp go_rows.cpp lib/libcorvantasql.so");
}

}  // namespace
