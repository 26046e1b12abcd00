// The security library's reader/writer locks and its callback logging,
// also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxgss/gssp_lock.h"
#include "qxgss/gssp_log.h"

// Checks the reader/writer lock's argument rules and its exclusion between threads, then the
// delivery of log lines to registered callbacks. Lock tests create and destroy a lock of their
// own. The logging level and the list of callbacks are shared by the whole process, so each
// logging test unregisters its callbacks and sets the level back to 0 before it ends. The
// callbacks write into a Sink passed as closure, which lives on the test's stack and must stay
// registered no longer than the test runs.
TEST(GsspLock, GuardsAndStatuses) {
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_lock_create(&minor, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000110u);
  gssp_lock_t lock = nullptr;
  ASSERT_EQ(gssp_lock_create(&minor, &lock), GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x21000064u);
  // The same mark stands at both ends of the structure; changing the trailer below makes the lock
  // invalid.
  EXPECT_EQ(lock->header, 0x12345678u);
  EXPECT_EQ(lock->trailer, 0x12345678u);
  EXPECT_EQ(gssp_lock_shared(&minor, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000110u);
  EXPECT_EQ(gssp_lock_release(&minor, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000110u);

  // Two readers at once, then a writer.
  ASSERT_EQ(gssp_lock_shared(&minor, lock), GSS_S_COMPLETE);
  // The first shared hold is still open, so this would block if readers excluded each other. Each
  // hold needs its own release.
  ASSERT_EQ(gssp_lock_shared(&minor, lock), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_lock_release(&minor, lock), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_lock_release(&minor, lock), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_lock_exclusive(&minor, lock), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_lock_release(&minor, lock), GSS_S_COMPLETE);

  // A damaged trailer: not a lock; the system lock is not touched (it
  // is held here, so touching it would block).
  ASSERT_EQ(gssp_lock_exclusive(&minor, lock), GSS_S_COMPLETE);
  lock->trailer = 0xdeadbeef;
  EXPECT_EQ(gssp_lock_shared(&minor, lock), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0x21000119u);
  EXPECT_EQ(gssp_lock_exclusive(&minor, lock), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0x21000119u);
  EXPECT_EQ(gssp_lock_destroy(&minor, &lock), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0x21000119u);
  // The mark has to be back before the lock can be destroyed, since destroy refused it while
  // damaged.
  lock->trailer = 0x12345678;
  ASSERT_EQ(gssp_lock_release(&minor, lock), GSS_S_COMPLETE);

  ASSERT_EQ(gssp_lock_destroy(&minor, &lock), GSS_S_COMPLETE);
  // Destroy clears the caller's handle, so the second call sees a null lock and reports that
  // instead of touching freed memory.
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(gssp_lock_destroy(&minor, &lock), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000110u);
  EXPECT_EQ(gssp_lock_destroy(&minor, nullptr), GSS_S_FAILURE);
}

// Writers keep a pair of counters equal; readers must never see them
// apart.
TEST(GsspLock, ReadersNeverSeeAHalfWrite) {
  gssp_lock_t lock = nullptr;
  ASSERT_EQ(gssp_lock_create(nullptr, &lock), GSS_S_COMPLETE);
  // Plain variables on purpose: the lock alone orders access to them, so ThreadSanitizer can
  // report a gap in it.
  long a = 0, b = 0;
  // Atomic because several readers hold the shared lock together and could count at the same
  // moment.
  std::atomic<int> nTorn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        gssp_lock_exclusive(nullptr, lock);
        // Between the two increments the counters differ; a reader let in here would count a torn
        // pair.
        ++a;
        ++b;
        gssp_lock_release(nullptr, lock);
      }
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        gssp_lock_shared(nullptr, lock);
        if (a != b) ++nTorn;
        gssp_lock_release(nullptr, lock);
      }
    });
  // All threads must have ended before the counters are read without the lock and the lock is
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(nTorn.load(), 0);
  // Two writers with 2,000 rounds each; an increment lost between writers would make the sum
  // smaller.
  EXPECT_EQ(a, 4000);
  ASSERT_EQ(gssp_lock_destroy(nullptr, &lock), GSS_S_COMPLETE);
}

namespace {

struct Sink {
  // Guards lines while callbacks run on several threads. The tests read lines without it, but only
  // when no other thread is logging.
  std::mutex m;
  std::vector<std::string> lines;
};

// The prefix tells which callback delivered the line, since both can share one Sink. The text is
// copied into a string, so it does not depend on pszLine after the return.
void callbackA(const char* pszLine, void* pClosure) {
  auto* p = static_cast<Sink*>(pClosure);
  std::lock_guard<std::mutex> g(p->m);
  p->lines.push_back(std::string("A:") + pszLine);
}
void callbackB(const char* pszLine, void* pClosure) {
  auto* p = static_cast<Sink*>(pClosure);
  std::lock_guard<std::mutex> g(p->m);
  p->lines.push_back(std::string("B:") + pszLine);
}

}  // namespace

TEST(GsspLog, LevelsCallbacksAndTheCutLine) {
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_logging_init(&minor), GSS_S_COMPLETE);
  // Nothing registered: success at any level, nothing formatted.
  EXPECT_EQ(gssp_set_logging_level(&minor, 5), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_log(1, "%s", "nobody listens"), GSS_S_COMPLETE);

  Sink sink;
  // A closure without a callback is refused and registers nothing.
  EXPECT_EQ(gssp_register_logging_callback(&minor, nullptr, &sink), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe1000117u);
  ASSERT_EQ(gssp_register_logging_callback(&minor, callbackA, &sink), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_register_logging_callback(&minor, callbackB, &sink), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_set_logging_level(&minor, 2), GSS_S_COMPLETE);
  // Level 3 is above the limit of 2, so the message is dropped, and dropping it still counts as
  // success.
  EXPECT_EQ(gssp_log(3, "too detailed %d", 3), GSS_S_COMPLETE);
  EXPECT_TRUE(sink.lines.empty());
  // Starts at a value no valid level has, so a getter that wrote nothing would show.
  int level = -1;
  ASSERT_EQ(gssp_get_logging_level(&minor, &level), GSS_S_COMPLETE);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(gssp_INT_get_logging_level(), 2);
  EXPECT_EQ(gssp_log(2, "configured %s in %d ms", "QX2", 7), GSS_S_COMPLETE);
  // Newest registration first.
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "B:configured QX2 in 7 ms");
  EXPECT_EQ(sink.lines[1], "A:configured QX2 in 7 ms");

  // A long message is cut to its first 1,022 characters.
  sink.lines.clear();
  // With the "!" the message has 2,001 characters, so both the tail and the "!" must be missing
  // from the delivered line.
  const std::string big(2000, 'x');
  EXPECT_EQ(gssp_log(1, "%s!", big.c_str()), GSS_S_COMPLETE);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "B:" + std::string(1022, 'x'));

  // Levels outside 0-5 change nothing.
  EXPECT_EQ(gssp_set_logging_level(&minor, 6), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000cdu);
  EXPECT_EQ(gssp_set_logging_level(&minor, -1), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000cdu);
  // Both refused calls left the earlier level 2 in force.
  EXPECT_EQ(gssp_INT_get_logging_level(), 2);
  EXPECT_EQ(gssp_get_logging_level(&minor, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe10000cdu);

  // Registering twice and unregistering once removes both.
  ASSERT_EQ(gssp_register_logging_callback(&minor, callbackA, &sink), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_unregister_logging_callback(&minor, callbackA), GSS_S_COMPLETE);
  // callbackA was registered twice by now; the one call above took out both entries, so nothing is
  // left to remove.
  EXPECT_EQ(gssp_unregister_logging_callback(&minor, callbackA), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe1000116u);
  sink.lines.clear();
  EXPECT_EQ(gssp_log(2, "only B"), GSS_S_COMPLETE);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "B:only B");
  ASSERT_EQ(gssp_unregister_logging_callback(&minor, callbackB), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_unregister_logging_callback(&minor, callbackB), GSS_S_FAILURE);
  EXPECT_EQ(gssp_unregister_logging_callback(&minor, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe1000117u);
  // Puts the process-wide level back for the tests that follow.
  ASSERT_EQ(gssp_set_logging_level(&minor, 0), GSS_S_COMPLETE);
}

// Delivery, level changes and (un)registration from several threads.
TEST(GsspLog, ConcurrentLoggingAndRegistration) {
  Sink sink;
  ASSERT_EQ(gssp_set_logging_level(nullptr, 2), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_register_logging_callback(nullptr, callbackA, &sink), GSS_S_COMPLETE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The level is asked first, the way a caller avoids formatting a line nobody wants. It
        // stays at 2 or more throughout this test, so the condition holds every time.
        if (gssp_INT_get_logging_level() >= 2) gssp_log(2, "thread %d line %d", t, i);
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      gssp_register_logging_callback(nullptr, callbackB, &sink);
      // i % 2 * 3 is 0 or 3, so the level alternates between 2 and 5.
      gssp_set_logging_level(nullptr, 2 + i % 2 * 3);  // never below the messages' level
      gssp_unregister_logging_callback(nullptr, callbackB);
    }
  });
  // After the joins no callback is running, so the lines can be read without the mutex.
  for (auto& t : threads) t.join();
  ASSERT_EQ(gssp_set_logging_level(nullptr, 2), GSS_S_COMPLETE);
  size_t nA = 0;
  // Only callbackA's lines are counted. callbackB comes and goes during the run, so the number of
  // its lines depends on timing.
  for (const std::string& s : sink.lines)
    if (s.rfind("A:thread ", 0) == 0) ++nA;
  // Four threads with 200 lines each: callbackA stays registered, so it must get each line exactly
  // once, whatever happens to callbackB's entry.
  EXPECT_EQ(nA, 800u);
  // The closure points to the local sink, so the callback has to go before the test returns.
  ASSERT_EQ(gssp_unregister_logging_callback(nullptr, callbackA), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_set_logging_level(nullptr, 0), GSS_S_COMPLETE);
}
