// Requests through the generic SQL layer as the binding layer runs them,
// for end-to-end tests of the request path against the simulated gateway:
// a pool for the driver registered as "corvanta", one leased connection
// logged on through the stand-in security bridge, and each request's text
// prefixed with a rows handle of its own, by which the rows are then looked
// up in the driver's registry.
//
//   cvt_sql_harness --params JSON [--no-bridge] STEP...
//
// Steps, in order on the one connection:
//   query=SQL       QueryContext; its rows become the current rows
//   exec=SQL        ExecContext
//   raw=SQL         QueryContext without the rows-handle prefix
// (SQL of the form @PATH is the text of the file at PATH.)
//   fetch           reads every row of the current rows
//   fetch=N         reads at most N rows of them
//   count           reads every row of the current rows, printing none
//   stream[=N]      reads every row of the current rows as the host's row
//                   stream (little-endian), in batches of N rows (10,000)
//                   written into a block each, as rgoFetchRows writes them
//   nextrs          moves the current rows to their next result set
//   close           closes the current rows
//   ping            PingContext
//   session         the connection's transaction state
//   sleep=MS        waits MS milliseconds (prints nothing)
//   sessionclose    closes the leased connection's session (its Close,
//                   as a host's close of the connection runs it); the pool
//                   finds it closed at the end
// A second session, opened straight through the driver (no pool: nothing
// closes it or its rows unless a step does):
//   direct          logs it on
//   dquery=SQL      its QueryContext, the text as given (no rows handle);
//                   its rows become the direct rows
//   dfetch[=N]      reads (at most N of) the direct rows' rows
//   dclose          closes the direct rows
//   drop-session    lets the session go without its close (the direct
//                   rows are kept)
//   drop-rows       lets the direct rows go without their close
//   watch-readers   from here on, counts the Bulkdrain block readers whose
//                   thread still runs when any session's close begins
//                   (prints nothing; at the end "readers_started=S
//                   readers_at_close=N", N the most seen at one close): a
//                   reader still running may be reading on the session
//                   being closed
// Modifiers of the next request:
//   values=V,V,...      one row of bound values
//   batch=V,...|V,...   a batch of rows
//   ints=N              a batch of N rows holding one INTEGER each (1..N)
//   pairs=N             a batch of N rows (INTEGER i, VARCHAR "row i")
//   hostpairs=N         the same rows in the host's bytes (little-endian),
//                       bound as the host packages bind a batch
//   timeout=MS          the request's context ends MS from now
//   cancel-after=K      its context is cancelled once K of its messages
//                       went out (K >= 1)
//   fail-after-load-ends=K[,R]
//                       once a Bulkfill job of it has recorded that END
//                       LOADING committed its rows, the K-th allocation
//                       of that thread from then on fails, and the R - 1
//                       after it (R: 1)
//   fail-at-end-loading=K[,R]
//                       the same, counted from the moment a Bulkfill job
//                       of it (or of the close, for a sessionclose step)
//                       is about to send END LOADING, its record made
//   fail-from=K         the K-th allocation of this thread from the
//                       request's start fails, and every one after it until
//                       the request's step ends (for a close or sessionclose
//                       step: from the close's start)
// Values: i:N (32-bit integer), b:N (64-bit), f:X (float), s:TEXT (no
// commas), x:HEX (bytes), lob:N (a text of N bytes, the letters a-z over
// and over), n (null).
//
// Result lines (C the first error code in the error text, 0 without one,
// -1 for an error without code; each followed by "text=" and the error on
// one line):
//   step=query code=C handle=H registered=0|1 ms=T
//   step=exec code=C count=N ms=T cpu_us=U     (U: the process's CPU time
//                                               of the step, all threads)
//   step=fetch code=C rows=N         then one "row=V|V|..." line a row
//   step=count code=C rows=N us=T cpu_us=U
//   step=stream code=C rows=N bytes=B hash=X us=T cpu_us=U thread_cpu_us=V
//                                    (X: FNV-1a of every batch's bytes in
//                                    order; V: this thread's CPU time)
//                                    (a value's lines joined by " | ")
//   step=nextrs code=C more=0|1
//   step=close code=C registered=0|1
//   step=ping code=C
//   step=sessionclose code=C
// A step run with fail-after-load-ends or fail-from adds "failed=N" to its
// line: how many allocations failed.
//   step=session intx=0|1 autocommit=0|1 deferred=N
//   step=direct code=C, step=dquery code=C, step=dfetch code=C rows=N (and
//   its row= lines), step=dclose code=C, step=drop-session, step=drop-rows
// After the last step: "registered=N" (rows-handle entries left) and, with
// watch-readers, "readers_started=S readers_at_close=N".
// The pool is opened before the first step; "open error: ..." ends the
// program when the connection cannot be leased.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/driver/assembly.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/value/sql_values.h"
#include "platform/format.h"
#include "platform/socket.h"
#include "platform/sql.h"
#include "platform/thread_failure.h"
#include "marvek/host_memory.h"
#include "marvek/row_stream_sink.h"
#include "marvek/value_stream.h"
#include "harness_common.h"
#include "stand_in_bridge.h"
#include "platform/close_deadline.h"

// The closes this harness makes itself: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

// Memory that runs out on cue (fail-after-load-ends, fail-from): once
// armed, the allocations of the thread that armed it are counted from one,
// and those numbered from g_nFailAt to g_nFailAt + g_nFailRun - 1 fail as
// an exhausted heap fails. Other threads (the process's deadline timer,
// say) allocate as they please: their share of the count would vary with
// their timing.
namespace {
std::atomic<bool> g_bArmed{false};
thread_local bool t_bArmedHere = false;
std::atomic<int64_t> g_nCounted{0};
std::atomic<int64_t> g_nFailAt{0};
std::atomic<int64_t> g_nFailRun{1};
std::atomic<int64_t> g_nFailed{0};

void armAllocations(int64_t nAt, int64_t nRun) {
  g_nFailAt.store(nAt);
  g_nFailRun.store(nRun < 1 ? 1 : nRun);
  g_nCounted.store(0);
  t_bArmedHere = true;
  g_bArmed.store(true, std::memory_order_release);
}
}  // namespace

void* operator new(size_t n) {
  if (t_bArmedHere && g_bArmed.load(std::memory_order_acquire)) {
    const int64_t k = g_nCounted.fetch_add(1) + 1;
    const int64_t nAt = g_nFailAt.load();
    if (k >= nAt && k < nAt + g_nFailRun.load()) {
      g_nFailed.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using corvantasql::corvantaConnection;
using corvantasql::corvantaDriverConnection;
using corvantasql::Error;
using corvantasql::HostRows;
using corvantasql::HostValue;

namespace {

using e2e::codeOf;
using e2e::oneLine;
using e2e::printText;
using e2e::split;

// User plus system CPU time of the whole process, in microseconds.
int64_t processCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (int64_t(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// CPU time of the calling thread, in microseconds.
int64_t threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The bound values of the steps, with lob:N for a text of N bytes.
HostValue parseValue(const std::string& s) {
  return e2e::parseHostValue(s, [](const std::string& sKind, const std::string& sArg) {
    return sKind == "lob" ? std::optional<HostValue>(HostValue(e2e::letters(size_t(std::atoll(sArg.c_str())))))
                          : std::nullopt;
  });
}

std::vector<HostValue> parseRow(const std::string& s) {
  std::vector<HostValue> a;
  for (const std::string& v : split(s, ',')) a.push_back(parseValue(v));
  return a;
}

std::string valueText(const plat::SqlValue& v) {
  if (v.isNull()) return "NULL";
  if (const auto* p = v.opaque<corvantasql::CorvantaValue>()) return p->String();
  if (const auto* p = v.getIf<plat::Bytes>()) {
    return "x'" + e2e::toHex(*p) + "'";
  }
  return plat::Sprintf("%v", v);
}

struct Modifiers {
  std::vector<plat::SqlArg> aArgs;
  plat::Bytes abHostStream;  // a batch in the host's bytes, which aArgs borrows
  int nTimeoutMs = 0;
  size_t nCancelAfter = 0;
  // fail-after-load-ends: K and R (K 0: not asked for).
  int64_t nFailAfterEnd = 0;
  int64_t nFailAfterEndRun = 1;
  // fail-at-end-loading: counted from END LOADING about to go out instead.
  bool bFromEndLoadingOut = false;
  // fail-from: K (0: not asked for).
  int64_t nFailFrom = 0;
};

// Arms the allocations a step's modifiers ask for: at once (fail-from), or
// from the job's hook (fail-after-load-ends, fail-at-end-loading).
void armAt(const Modifiers& m) {
  using job = corvantasql::bulkfillManagerBase;
  if (m.nFailAfterEnd > 0) {
    auto arm = [nAt = m.nFailAfterEnd, nRun = m.nFailAfterEndRun] { armAllocations(nAt, nRun); };
    (m.bFromEndLoadingOut ? job::s_onEndLoadingOut : job::s_onLoadEnded) = arm;
  } else if (m.nFailFrom > 0) {
    armAllocations(m.nFailFrom, int64_t(1) << 60);
  }
}

// The error of a call that ended in the exception, as the exported calls
// give it: the exception's own words.
Error thrownError() { return Error::New("std::bad_alloc thrown"); }

void disarm() {
  g_bArmed.store(false, std::memory_order_release);
  corvantasql::bulkfillManagerBase::s_onLoadEnded = nullptr;
  corvantasql::bulkfillManagerBase::s_onEndLoadingOut = nullptr;
}

// The watch-readers step: a block reader's thread counts itself from its
// start (the threads' test hook) to its exit (a thread_local's
// destructor); each close's start (the sessions' close hook) keeps the
// most it saw.
std::atomic<int> g_nReadersStarted{0};
std::atomic<int> g_nReadersRunning{0};
std::atomic<int> g_nReadersAtClose{0};

struct runningReader {
  runningReader() {
    g_nReadersStarted.fetch_add(1);
    g_nReadersRunning.fetch_add(1);
  }
  ~runningReader() { g_nReadersRunning.fetch_sub(1); }
};

void countReader(std::string_view sThread, plat::threadPoint point) {
  if (sThread != "block reader" || point != plat::threadPoint::start) return;
  thread_local runningReader counted;
  (void)counted;
}

void watchReaders() {
  plat::setThreadPointHook(countReader);
  corvantaConnection::s_onCloseBy = [](const corvantaConnection&, const plat::CloseDeadline&) {
    const int n = g_nReadersRunning.load();
    int nSeen = g_nReadersAtClose.load();
    while (n > nSeen && !g_nReadersAtClose.compare_exchange_weak(nSeen, n)) {
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string sParams;
  bool bBridge = true;
  const std::vector<std::string> asSteps =
      e2e::parseArgs(argc, argv,
                     {{"--params", true, [&](const char* v) { sParams = v; }},
                      {"--no-bridge", false, [&](const char*) { bBridge = false; }}});
  if (sParams.empty()) {
    std::fprintf(stderr, "usage: cvt_sql_harness --params JSON [--no-bridge] STEP...\n");
    return 2;
  }
  e2e::StandInBridge bridge;
  if (bBridge) corvantasql::setSecurityBridge(&bridge);
  corvantasql::assembleCorvantaDriver();
  e2e::warmUpErrorText();

  auto [db, errOpen] = plat::SqlOpen("corvanta", sParams);
  if (errOpen) {
    std::printf("open error: %s\n", oneLine(errOpen.text()).c_str());
    return 1;
  }
  auto [conn, errLease] = db->Conn(plat::Background());
  if (errLease) {
    std::printf("open error: %s\n", oneLine(errLease.text()).c_str());
    return 1;
  }
  e2e::writeCount count;
  (void)conn->Raw([&](plat::SqlDriverConn& c) {
    corvantaConnection& con = static_cast<corvantaDriverConnection&>(c).session();
    if (con.m_socket) con.m_socket = std::make_unique<e2e::CountingConn>(std::move(con.m_socket), count);
    return Error();
  });
  std::printf("opened\n");
  std::fflush(stdout);

  uint64_t uNextHandle = 1;
  std::shared_ptr<plat::SqlDriverConn> direct;
  std::shared_ptr<plat::SqlDriverRows> directRows;
  std::shared_ptr<plat::SqlRows> current;
  uint64_t uCurrentHandle = 0;
  Modifiers next;
  bool bWatchReaders = false;
  for (const std::string& sStep : asSteps) {
    const auto [sName, sArg] = e2e::splitStep(sStep);
    if (sName == "values") {
      next.aArgs.clear();
      for (HostValue& v : parseRow(sArg)) next.aArgs.emplace_back(corvantasql::toSqlValue(std::move(v)));
      continue;
    }
    if (sName == "batch" || sName == "ints" || sName == "pairs") {
      HostRows aRows;
      if (sName == "batch") {
        for (const std::string& sRow : split(sArg, '|')) aRows.push_back(parseRow(sRow));
      } else {
        const size_t n = size_t(std::atoll(sArg.c_str()));
        aRows.reserve(n);
        for (size_t i = 1; i <= n; ++i) {
          if (sName == "ints") aRows.push_back({HostValue(int32_t(i))});
          else aRows.push_back({HostValue(int32_t(i)), HostValue("row " + std::to_string(i))});
        }
      }
      next.aArgs.clear();
      next.aArgs.emplace_back(corvantasql::batchArgument(std::move(aRows)));
      continue;
    }
    if (sName == "hostpairs") {
      // The bytes are the host's: they stay here while the request runs.
      const size_t n = size_t(std::atoll(sArg.c_str()));
      plat::Bytes& ab = next.abHostStream;
      ab.clear();
      for (size_t i = 1; i <= n; ++i) {
        corvantasql::serializeInt(ab, int32_t(i), true);
        corvantasql::serializeString(ab, "row " + std::to_string(i), true);
        corvantasql::serializeTerminator(ab);
      }
      corvantasql::serializeTerminator(ab);
      next.aArgs.clear();
      next.aArgs.emplace_back(
          corvantasql::batchArgument(corvantasql::hostBindStream{ab, true, n, &corvantasql::decodeBindStream}));
      continue;
    }
    if (sName == "timeout") {
      next.nTimeoutMs = std::atoi(sArg.c_str());
      continue;
    }
    if (sName == "cancel-after") {
      next.nCancelAfter = size_t(std::atoll(sArg.c_str()));
      continue;
    }
    if (sName == "fail-after-load-ends" || sName == "fail-at-end-loading") {
      next.bFromEndLoadingOut = sName == "fail-at-end-loading";
      const std::vector<std::string> a = split(sArg, ',');
      next.nFailAfterEnd = a.empty() ? 1 : std::atoll(a[0].c_str());
      next.nFailAfterEndRun = a.size() > 1 ? std::atoll(a[1].c_str()) : 1;
      continue;
    }
    if (sName == "fail-from") {
      next.nFailFrom = std::atoll(sArg.c_str());
      continue;
    }
    if (sName == "sessionclose") {
      const bool bArm = next.nFailFrom > 0 || next.nFailAfterEnd > 0;
      armAt(next);
      Error err;
      bool bThrew = false;
      try {
        (void)conn->Raw([&](plat::SqlDriverConn& c) {
          err = static_cast<corvantaDriverConnection&>(c).session().Close(kOwnClose);
          return Error();
        });
      } catch (const std::bad_alloc&) {
        bThrew = true;
      }
      disarm();
      if (bThrew) err = thrownError();
      std::printf("step=sessionclose code=%lld", codeOf(err));
      if (bArm) std::printf(" failed=%lld", (long long)g_nFailed.exchange(0));
      std::printf("\n");
      printText(err);
      next = Modifiers();
      continue;
    }

    if (sName == "query" || sName == "exec" || sName == "raw") {
      std::string sText = sArg;
      if (!sText.empty() && sText[0] == '@') {
        sText = e2e::readFile(sText.substr(1));
      }
      plat::Context ctx = plat::Background();
      plat::CancelFunc cancel = [] {};
      if (next.nTimeoutMs > 0) {
        std::tie(ctx, cancel) = plat::WithTimeout(plat::Background(), std::chrono::milliseconds(next.nTimeoutMs));
      } else if (next.nCancelAfter > 0) {
        std::tie(ctx, cancel) = plat::WithCancel(plat::Background());
        count.nCancelAt = count.nWrites + next.nCancelAfter;
        count.cancel = cancel;
      }
      const uint64_t uHandle = sName == "raw" ? 0 : uNextHandle++;
      const std::string sSQL =
          uHandle == 0 ? sText : plat::Sprintf("{fn corvanta_rows_handle(%v)}", uHandle) + sText;
      const bool bArm = next.nFailAfterEnd > 0 || next.nFailFrom > 0;
      armAt(next);
      const auto start = std::chrono::steady_clock::now();
      const int64_t nCpuStart = processCpuMicros();
      Error err;
      int64_t nCount = 0;
      bool bRegistered = false;
      bool bThrew = false;
      if (sName == "exec") {
        // Memory run out on cue may end the call with the exception, as
        // the binding layer then reports it.
        try {
          auto r = conn->ExecContext(ctx, sSQL, std::move(next.aArgs));
          err = r.err;
          if (!err) nCount = r.value.RowsAffected().value;
        } catch (const std::bad_alloc&) {
          bThrew = true;
        }
      } else {
        auto r = conn->QueryContext(ctx, sSQL, std::move(next.aArgs));
        err = r.err;
        if (current) (void)current->Close(kOwnClose);
        current = r.value;
        uCurrentHandle = uHandle;
        bRegistered = uHandle != 0 && corvantasql::CorvantaRowsFromHandle(0, uHandle) != nullptr;
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      count.nCancelAt = 0;
      count.cancel = nullptr;
      disarm();
      if (bThrew) err = thrownError();
      if (sName == "exec") {
        std::printf("step=exec code=%lld count=%lld ms=%lld cpu_us=%lld", codeOf(err), (long long)nCount,
                    (long long)ms, (long long)(processCpuMicros() - nCpuStart));
      } else {
        std::printf("step=query code=%lld handle=%llu registered=%d ms=%lld", codeOf(err),
                    (unsigned long long)uHandle, bRegistered ? 1 : 0, (long long)ms);
      }
      if (bArm) std::printf(" failed=%lld", (long long)g_nFailed.exchange(0));
      std::printf("\n");
      printText(err);
      // The layer ends the rows when the request's context ends; so does
      // a cancel here.
      if (sName == "exec") cancel();
      next = Modifiers();
      continue;
    }
    if (sName == "fetch") {
      std::vector<std::string> asRows;
      Error err;
      // fetch=N stops after N rows (0: every row).
      const size_t nMost = sArg.empty() ? 0 : size_t(std::atoll(sArg.c_str()));
      if (current) {
        while ((nMost == 0 || asRows.size() < nMost) && current->Next()) {
          std::vector<plat::SqlValue> aRow;
          if ((err = current->Scan(aRow))) break;
          std::string s;
          for (size_t i = 0; i < aRow.size(); ++i) s += (i ? "|" : "") + oneLine(valueText(aRow[i]));
          asRows.push_back(std::move(s));
        }
        if (!err) err = current->Err();
      }
      std::printf("step=fetch code=%lld rows=%zu\n", codeOf(err), asRows.size());
      for (const std::string& s : asRows) std::printf("row=%s\n", s.c_str());
      printText(err);
      continue;
    }
    if (sName == "count") {
      // Reads every row without printing it, for timings of large results.
      size_t nRows = 0;
      Error err;
      const auto start = std::chrono::steady_clock::now();
      const int64_t nCpuStart = processCpuMicros();
      if (current) {
        std::vector<plat::SqlValue> aRow;
        while (current->Next()) {
          if ((err = current->Scan(aRow))) break;
          ++nRows;
        }
        if (!err) err = current->Err();
      }
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("step=count code=%lld rows=%zu us=%lld cpu_us=%lld\n", codeOf(err), nRows, (long long)us,
                  (long long)(processCpuMicros() - nCpuStart));
      printText(err);
      continue;
    }
    if (sName == "stream") {
      // The rows as the host's batches receive them: the result set's
      // column writers kept from batch to batch, each batch a block of its
      // own, handed on (here: hashed and freed).
      const size_t nBatch = sArg.empty() ? 10000 : std::max<size_t>(1, size_t(std::atoll(sArg.c_str())));
      size_t nRows = 0;
      uint64_t uBytes = 0;
      uint64_t uHash = 1469598103934665603ull;
      Error err;
      const auto start = std::chrono::steady_clock::now();
      const int64_t nCpuStart = processCpuMicros();
      const int64_t nThreadStart = threadCpuMicros();
      if (current) {
        corvantasql::rowStreamPlan plan;
        for (bool bEnded = false; !bEnded && !err;) {
          corvantasql::HostBlock block;
          corvantasql::rowStreamSink sink(block, plan, true, nullptr);
          size_t nInBatch = 0;
          while (nInBatch < nBatch) {
            const plat::SqlRows::Batch batch = current->NextBatchTo(sink, nBatch - nInBatch);
            nInBatch += batch.nRows;
            if (sink.outOfMemory()) err = Error::New("out of memory");
            if (batch.bEnded || err) {
              bEnded = true;
              if (batch.err && !batch.err.is(plat::ErrEndOfData())) err = batch.err;
              break;
            }
          }
          nRows += nInBatch;
          for (uint8_t b : block.view()) uHash = (uHash ^ b) * 1099511628211ull;
          uBytes += block.size();
        }
      }
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("step=stream code=%lld rows=%zu bytes=%llu hash=%016llx us=%lld cpu_us=%lld thread_cpu_us=%lld\n",
                  codeOf(err), nRows, (unsigned long long)uBytes, (unsigned long long)uHash, (long long)us,
                  (long long)(processCpuMicros() - nCpuStart), (long long)(threadCpuMicros() - nThreadStart));
      printText(err);
      continue;
    }
    if (sName == "direct") {
      auto r = corvantasql::corvantaDriver().Open(sParams);
      direct = r.value;
      std::printf("step=direct code=%lld\n", codeOf(r.err));
      printText(r.err);
      continue;
    }
    if (sName == "dquery") {
      Error err = Error::New("no direct session");
      if (direct) {
        auto r = direct->QueryContext(plat::Background(), sArg, {});
        err = r.err;
        directRows = r.value;
      }
      std::printf("step=dquery code=%lld\n", codeOf(err));
      printText(err);
      continue;
    }
    if (sName == "dfetch") {
      std::vector<std::string> asRows;
      Error err = directRows ? Error() : Error::New("no direct rows");
      const size_t nMost = sArg.empty() ? 0 : size_t(std::atoll(sArg.c_str()));
      if (directRows) {
        std::vector<plat::SqlValue> aRow(directRows->Columns().size());
        while (nMost == 0 || asRows.size() < nMost) {
          Error e = directRows->Next(aRow);
          if (e.is(plat::ErrEndOfData())) break;
          if ((err = e)) break;
          std::string s;
          for (size_t i = 0; i < aRow.size(); ++i) s += (i ? "|" : "") + oneLine(valueText(aRow[i]));
          asRows.push_back(std::move(s));
        }
      }
      std::printf("step=dfetch code=%lld rows=%zu\n", codeOf(err), asRows.size());
      for (const std::string& s : asRows) std::printf("row=%s\n", s.c_str());
      printText(err);
      continue;
    }
    if (sName == "dclose") {
      Error err = directRows ? directRows->Close(kOwnClose) : Error::New("no direct rows");
      std::printf("step=dclose code=%lld\n", codeOf(err));
      printText(err);
      continue;
    }
    if (sName == "drop-session" || sName == "drop-rows") {
      if (sName == "drop-session") {
        direct.reset();
      } else {
        directRows.reset();
      }
      std::printf("step=%s\n", sName.c_str());
      std::fflush(stdout);
      continue;
    }
    if (sName == "watch-readers") {
      bWatchReaders = true;
      watchReaders();
      continue;
    }
    if (sName == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(sArg.c_str())));
      continue;
    }
    if (sName == "waitfile") {
      // Holds the session where it is until the test creates the file, so
      // that a test can order two harnesses without guessing a duration;
      // a minute at most, so a broken test cannot hang the run.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      bool bSeen = false;
      while (!(bSeen = std::filesystem::exists(sArg)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!bSeen) {
        std::fprintf(stderr, "waitfile: %s did not appear within a minute\n", sArg.c_str());
        return 3;
      }
      continue;
    }
    if (sName == "nextrs") {
      bool bMore = current && current->NextResultSet();
      Error err = current ? current->Err() : Error();
      std::printf("step=nextrs code=%lld more=%d\n", codeOf(err), bMore ? 1 : 0);
      printText(err);
      continue;
    }
    if (sName == "close") {
      const bool bArm = next.nFailFrom > 0;
      armAt(next);
      Error err;
      bool bThrew = false;
      try {
        if (current) err = current->Close(kOwnClose);
      } catch (const std::bad_alloc&) {
        bThrew = true;
      }
      disarm();
      if (bThrew) err = thrownError();
      const bool bRegistered =
          uCurrentHandle != 0 && corvantasql::CorvantaRowsFromHandle(0, uCurrentHandle) != nullptr;
      std::printf("step=close code=%lld registered=%d", codeOf(err), bRegistered ? 1 : 0);
      if (bArm) std::printf(" failed=%lld", (long long)g_nFailed.exchange(0));
      std::printf("\n");
      printText(err);
      next = Modifiers();
      continue;
    }
    if (sName == "ping") {
      Error err = conn->PingContext(plat::Background());
      std::printf("step=ping code=%lld\n", codeOf(err));
      printText(err);
      continue;
    }
    if (sName == "session") {
      bool bInTx = false, bAuto = false;
      size_t nDeferred = 0;
      (void)conn->Raw([&](plat::SqlDriverConn& c) {
        corvantaConnection& con = static_cast<corvantaDriverConnection&>(c).session();
        bInTx = con.m_bInTransaction;
        bAuto = con.m_bAutoCommit;
        std::lock_guard<std::mutex> lk(con.m_mutexDeferredLobs);
        nDeferred = con.m_mapDeferredLobs.size();
        return Error();
      });
      std::printf("step=session intx=%d autocommit=%d deferred=%zu\n", bInTx ? 1 : 0, bAuto ? 1 : 0, nDeferred);
      std::fflush(stdout);
      continue;
    }
    std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
    return 2;
  }
  if (current) (void)current->Close(kOwnClose);
  current.reset();
  directRows.reset();
  direct.reset();
  (void)conn->Close(kOwnClose);
  conn.reset();
  (void)db->Close(kOwnClose);
  db.reset();
  std::printf("registered=%zu\n", corvantasql::registeredRowsCount());
  if (bWatchReaders) {
    corvantaConnection::s_onCloseBy = nullptr;
    plat::setThreadPointHook(nullptr);
    std::printf("readers_started=%d readers_at_close=%d\n", g_nReadersStarted.load(), g_nReadersAtClose.load());
  }
  corvantasql::setSecurityBridge(nullptr);
  return 0;
}
