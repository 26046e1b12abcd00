#include "platform/stack.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/format.h"

namespace {

using plat::StackFrame;

std::string executablePath() {
  char sz[4096];
  ssize_t n = readlink("/proc/self/exe", sz, sizeof sz - 1);
  return n > 0 ? std::string(sz, size_t(n)) : std::string();
}

// Leaves itself out, as the error builders do.
[[gnu::noinline]] std::vector<StackFrame> captureFromCaller(size_t nMax = plat::kMaxStackFrames) {
  std::vector<StackFrame> a = plat::captureStackFrom(__builtin_return_address(0), nMax);
  asm volatile("" ::: "memory");  // keeps the call above from being a tail call
  return a;
}

// Inlined into its caller, so that its frame exists only in the debug
// information.
[[gnu::always_inline]] inline std::vector<StackFrame> inlinedMiddle(int& nLine) {
  nLine = __LINE__ + 1;
  return captureFromCaller();
}

TEST(Stack, FirstFrameIsTheCallerOfTheCapturingFunction) {
  const int nLine = __LINE__ + 1;
  std::vector<StackFrame> a = captureFromCaller();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].sFunction, "(anonymous namespace)::Stack_FirstFrameIsTheCallerOfTheCapturingFunction_Test::TestBody")
      << a[0].sFunction;
  EXPECT_EQ(a[0].fileText(), "stack_test.cpp");
  EXPECT_EQ(a[0].nLine, nLine);
  EXPECT_EQ(a[0].sModule, executablePath());
  EXPECT_LE(a.size(), plat::kMaxStackFrames);
  // The outer frames of the test runner follow, ending with main's callers.
  bool bMain = false;
  for (const StackFrame& f : a) bMain = bMain || f.sFunction == "main";
  EXPECT_TRUE(bMain);
}

TEST(Stack, InlinedFunctionsAreFramesOfTheirOwn) {
  int nInnerLine = 0;
  const int nOuterLine = __LINE__ + 1;
  std::vector<StackFrame> a = inlinedMiddle(nInnerLine);
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0].sFunction, "(anonymous namespace)::inlinedMiddle");
  EXPECT_EQ(a[0].fileText(), "stack_test.cpp");
  EXPECT_EQ(a[0].nLine, nInnerLine);
  EXPECT_EQ(a[1].sFunction, "(anonymous namespace)::Stack_InlinedFunctionsAreFramesOfTheirOwn_Test::TestBody");
  EXPECT_EQ(a[1].fileText(), "stack_test.cpp");
  EXPECT_EQ(a[1].nLine, nOuterLine);
  EXPECT_EQ(a[0].uPC, a[1].uPC);
}

TEST(Stack, AtMostTheFramesAskedFor) {
  EXPECT_EQ(captureFromCaller(3).size(), 3u);
  EXPECT_EQ(captureFromCaller(1).size(), 1u);
  EXPECT_TRUE(captureFromCaller(0).empty());
}

// A return address that is on no frame: the frames are listed from the
// innermost one (the capture itself) rather than not at all.
TEST(Stack, UnknownReturnAddressListsFromTheInnermostFrame) {
  std::vector<StackFrame> a = plat::captureStackFrom(nullptr, 8);
  ASSERT_FALSE(a.empty());
  EXPECT_LE(a.size(), 8u);
  EXPECT_EQ(a[0].fileText(), "stack.cpp");
}

// Frames in a module without this program's debug information (the C
// library's qsort, or the sanitizer's stand-in for it, between the
// comparator and the test) still have their module, and the frames beyond
// them are found again.
std::vector<StackFrame> g_aFromComparator;
[[gnu::noinline]] int compareAndCapture(const void* pA, const void* pB) {
  if (g_aFromComparator.empty()) g_aFromComparator = plat::captureStackFrom(__builtin_return_address(0));
  return *static_cast<const int*>(pA) - *static_cast<const int*>(pB);
}

TEST(Stack, FramesOfOtherModulesShowWhatIsKnown) {
  g_aFromComparator.clear();
  int an[] = {3, 1, 2};
  std::qsort(an, 3, sizeof an[0], compareAndCapture);
  ASSERT_FALSE(g_aFromComparator.empty());
  const StackFrame& f = g_aFromComparator[0];
  EXPECT_FALSE(f.sModule.empty());
  EXPECT_NE(f.sModule, executablePath());
  EXPECT_FALSE(f.functionText().empty());
  EXPECT_FALSE(f.fileText().empty());
  bool bTestBody = false;
  for (const StackFrame& g : g_aFromComparator) {
    bTestBody = bTestBody || (g.sFunction.ends_with("FramesOfOtherModulesShowWhatIsKnown_Test::TestBody") &&
                              g.fileText() == "stack_test.cpp" && g.nLine > 0);
  }
  EXPECT_TRUE(bTestBody);
  g_aFromComparator.clear();
}

// Loading and unloading a module makes the next capture read the module
// map again; the frames stay right.
TEST(Stack, ModulesLoadedLaterAreSeen) {
  ASSERT_FALSE(captureFromCaller().empty());
  void* pLib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(pLib, nullptr) << dlerror();
  const int nLine = __LINE__ + 1;
  std::vector<StackFrame> a = captureFromCaller();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].fileText(), "stack_test.cpp");
  EXPECT_EQ(a[0].nLine, nLine);
  dlclose(pLib);
  const int nLine2 = __LINE__ + 1;
  a = captureFromCaller();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].nLine, nLine2);
}

// The lighter capture: only the units and modules asked for are looked
// into; every other address is one bare frame with its module.
bool isThisTestsUnit(std::string_view sPath) { return sPath.ends_with("/stack_test.cpp"); }
bool isNoUnit(std::string_view) { return false; }
bool isExecutable(std::string_view sModule) { return sModule == executablePath(); }
bool isNoModule(std::string_view) { return false; }

[[gnu::noinline]] std::vector<StackFrame> captureBothFromCaller(const plat::StackSources& want,
                                                                std::vector<StackFrame>& aFull) {
  aFull = plat::captureStackFrom(__builtin_return_address(0), 1000);
  std::vector<StackFrame> a = plat::captureStackSourcesFrom(__builtin_return_address(0), want);
  asm volatile("" ::: "memory");  // keeps the calls above from being tail calls
  return a;
}

// The frames of a full capture, one bare frame per address where `bare`
// says so.
std::vector<StackFrame> expectedFrames(const std::vector<StackFrame>& aFull,
                                       const std::function<bool(const StackFrame&)>& bare) {
  std::vector<StackFrame> a;
  for (size_t i = 0; i < aFull.size(); ++i) {
    if (i > 0 && aFull[i].uPC == aFull[i - 1].uPC && !a.empty() && a.back().sFunction.empty()) continue;
    if (bare(aFull[i])) {
      StackFrame f;
      f.uPC = aFull[i].uPC;
      f.sModule = aFull[i].sModule;
      a.push_back(f);
    } else {
      a.push_back(aFull[i]);
    }
  }
  return a;
}

std::string framesText(const std::vector<StackFrame>& a) {
  std::string s;
  for (const StackFrame& f : a) {
    s += plat::Sprintf("%x %v %v:%v [%v]\n", f.uPC, f.sFunction, f.sFile, f.nLine, f.sModule);
  }
  return s;
}

TEST(Stack, ALighterCaptureLooksIntoTheUnitsAskedForOnly) {
  struct {
    const char* pszName;
    plat::StackSources want;
    std::function<bool(const StackFrame&)> bare;
  } aCases[] = {
      {"this test's unit in this program", {&isExecutable, &isThisTestsUnit},
       [](const StackFrame& f) { return f.sModule != executablePath() || !f.sFile.ends_with("/stack_test.cpp"); }},
      {"no unit", {nullptr, &isNoUnit}, [](const StackFrame&) { return true; }},
      {"no module", {&isNoModule, nullptr}, [](const StackFrame&) { return true; }},
  };
  for (const auto& c : aCases) {
    std::vector<StackFrame> aFull;
    const int nLine = __LINE__ + 1;
    const std::vector<StackFrame> a = captureBothFromCaller(c.want, aFull);
    ASSERT_FALSE(a.empty()) << c.pszName;
    // One bare frame an address outside this test's unit; the test's own
    // frame as the full capture finds it. (The full capture's frames of
    // one address are all of this unit or none: nothing of another source
    // file is inlined into the test's frames at the calls made here.)
    EXPECT_EQ(framesText(a), framesText(expectedFrames(aFull, c.bare))) << c.pszName;
    if (std::string_view(c.pszName).starts_with("this test")) {
      EXPECT_EQ(a[0].fileText(), "stack_test.cpp") << c.pszName;
      EXPECT_EQ(a[0].nLine, nLine) << c.pszName;
    } else {
      EXPECT_TRUE(a[0].sFunction.empty()) << c.pszName;
      EXPECT_EQ(a[0].sModule, executablePath()) << c.pszName;
    }
  }
  // At most the addresses asked for, however many frames each gives.
  EXPECT_EQ(plat::captureStackSourcesFrom(nullptr, plat::StackSources{nullptr, &isNoUnit}, 3).size(), 3u);
}

TEST(Stack, FrameTextsWhenNothingIsKnown) {
  StackFrame f;
  f.uPC = 0x1234;
  EXPECT_EQ(f.functionText(), "0x1234");
  EXPECT_EQ(f.fileText(), "?");
  f.sModule = "/usr/lib/x86_64-linux-gnu/libfoo.so.1";
  EXPECT_EQ(f.fileText(), "libfoo.so.1");
  f.sFile = "/src/corvantasql/errors.cpp";
  EXPECT_EQ(f.fileText(), "errors.cpp");
}

TEST(Stack, CapturesFromManyThreadsAtOnce) {
  std::vector<std::thread> aThreads;
  std::vector<int> anBad(6, 0);
  for (size_t t = 0; t < anBad.size(); ++t) {
    aThreads.emplace_back([&anBad, t] {
      for (int i = 0; i < 30; ++i) {
        std::vector<StackFrame> a = captureFromCaller();
        if (a.empty() || a[0].fileText() != "stack_test.cpp" || a[0].nLine <= 0) ++anBad[t];
      }
    });
  }
  for (std::thread& th : aThreads) th.join();
  for (int n : anBad) EXPECT_EQ(n, 0);
}

TEST(Stack, ReadableFunctionNames) {
  struct {
    const char* pszDemangled;
    const char* pszReadable;
  } aCases[] = {
      {"main", "main"},
      {"int ns::f<int>(char const*) const [clone .isra.0]", "ns::f<int>"},
      {"ns::f(int) [clone .cold]", "ns::f"},
      {"ns::C::operator()(int) const", "ns::C::operator()"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)",
       "std::vector<int, std::allocator<int> >::push_back"},
      {"void std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_construct<char "
       "const*>(char const*, char const*, std::forward_iterator_tag)",
       "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_construct<char const*>"},
      {"operator new(unsigned long)", "operator new"},
      {"ns::X::operator unsigned long() const", "ns::X::operator unsigned long"},
      {"bool ns::operator< <int>(ns::A<int> const&, ns::A<int> const&)", "ns::operator< <int>"},
      {"ns::X::operator->() const", "ns::X::operator->"},
      {"(anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
      {"ns::f()::{lambda(int)#1}::operator()(int) const", "ns::f()::{lambda(int)#1}::operator()"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > ns::name[abi:cxx11](int)",
       "ns::name"},
      {"ns::g() &&", "ns::g"},
      {"unsigned long ns::h<long>(long) volatile &", "ns::h<long>"},
  };
  for (const auto& c : aCases) EXPECT_EQ(plat::readableFunctionName(c.pszDemangled), c.pszReadable) << c.pszDemangled;
}

TEST(Stack, DemangledSymbols) {
  EXPECT_EQ(plat::demangleSymbol("_ZN11corvantasql11formatErrorIJiEEEN4plat5ErrorERKS2_St17basic_string_"
                                 "viewIcSt11char_traitsIcEEDpRKT_"),
            "corvantasql::formatError<int>");
  EXPECT_EQ(plat::demangleSymbol("_ZN4plat8baseNameESt17basic_string_viewIcSt11char_traitsIcEE"), "plat::baseName");
  EXPECT_EQ(plat::demangleSymbol("main"), "main");
  EXPECT_EQ(plat::demangleSymbol("_Znotamangledname"), "_Znotamangledname");
  EXPECT_EQ(plat::demangleSymbol(nullptr), "");
}

TEST(Stack, BaseNames) {
  EXPECT_EQ(plat::baseName("/a/b/c.cpp"), "c.cpp");
  EXPECT_EQ(plat::baseName("c.cpp"), "c.cpp");
  EXPECT_EQ(plat::baseName("/a/b/"), "");
  EXPECT_EQ(plat::baseName(""), "");
}

}  // namespace
