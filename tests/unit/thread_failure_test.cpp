// The error of the exception being handled (thread_failure.h), with
// memory to spare and with none: this program's operator new fails on
// cue. The first test runs before anything in the program could have
// asked for the error made beforehand.
#include "platform/thread_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

namespace {
// While set, every allocation fails.
std::atomic<bool> g_bExhausted{false};

struct exhausted {
  exhausted() { g_bExhausted = true; }
  ~exhausted() { g_bExhausted = false; }
};
}  // namespace

void* operator new(size_t n) {
  if (!g_bExhausted.load()) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// The error of what fn throws, taken in its handler.
plat::Error errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return plat::errorOfCurrentException("The close of a session");
  }
  return plat::Error();
}

struct Case {
  const char* szName;
  std::function<void()> fnThrow;
  const char* szText;  // with memory to spare
};

const Case kCases[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, "The close of a session: out of memory"},
    {"runtime_error", [] { throw std::runtime_error("no way on"); }, "The close of a session: no way on"},
    {"int", [] { throw 7; }, "The close of a session: an exception of unknown type"},
};

}  // namespace

// Nothing in this program has started a thread, nor asked for the error
// made beforehand: it is there all the same, since the library made it as
// it loaded.
TEST(ErrorOfCurrentException, WithNoMemoryLeftTheErrorMadeBeforehandIsThereFromTheStart) {
  plat::Error a, b;
  {
    exhausted heap;
    a = errorOf([] { throw std::bad_alloc(); });
    b = errorOf([] { throw std::runtime_error("no way on"); });
  }
  ASSERT_TRUE(a);
  EXPECT_TRUE(a.sameAs(b));
  EXPECT_EQ(a.text(), "out of memory");
}

TEST(ErrorOfCurrentException, NamesWhereAndWhatWithMemoryToSpare) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(errorOf(c.fnThrow).text(), c.szText);
  }
}

TEST(ErrorOfCurrentException, WithNoMemoryLeftEveryKindIsTheErrorMadeBeforehand) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    plat::Error err;
    {
      exhausted heap;
      err = errorOf(c.fnThrow);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "out of memory");
  }
}
