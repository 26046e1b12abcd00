// Escape translation speed: a 1 MB request text without escape clauses and
// one dense with them, against a memcpy of the same size in the same run;
// the same texts at 2 and 4 MB show that time grows linearly; shapes that
// a translator rebuilding its text at every closing clause would make
// quadratic (deep nesting, long and many arguments, blanks), each at
// 256 KB, 1 MB and 4 MB; and the function-name dispatch with the compiled
// recognisers against the keyword matchers that the translator uses.
//
//   escape_bench                          everything above
//   escape_bench --shape KEY --bytes N    one shape translated once (callgrind)
//   escape_bench --shapes [KEY...]        only the shapes (those named), both heaps
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/escape/escape_translator.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"

using namespace corvantasql;

namespace {

std::string repeatTo(std::string_view sUnit, size_t nBytes) {
  std::string s;
  s.reserve(nBytes + sUnit.size());
  while (s.size() < nBytes) s += sUnit;
  return s;
}

constexpr std::string_view kPlain =
    "SELECT a, b, c FROM sales.orders WHERE region = 'north, east' AND amount > 42 -- recent\n"
    "  AND (status = 1 OR flag IS NULL) /* keep */ UNION ALL\r\n";

constexpr std::string_view kDense =
    "{fn UCASE(a)} || {fn CONCAT(b, {fn LTRIM(c)})} {d '2024-01-31'} {fn TIMESTAMPADD(SQL_TSI_DAY, 2, ts)}\n"
    "{fn CONVERT(x, SQL_VARCHAR(20))} {fn corvanta_values_on} {fn MOD(f(1, 2), 3)} {oj a LEFT JOIN b ON a.k=b.k}\n";

using bench::best;

// A text of about nBytes: sOpen k times, sMiddle, sClose k times.
std::string nested(std::string_view sOpen, std::string_view sMiddle, std::string_view sClose, size_t nBytes) {
  const size_t k = nBytes / (sOpen.size() + sClose.size());
  std::string s;
  s.reserve(nBytes + sMiddle.size());
  for (size_t i = 0; i < k; ++i) s += sOpen;
  s += sMiddle;
  for (size_t i = 0; i < k; ++i) s += sClose;
  return s;
}

// The shapes, each of about nBytes.
struct Shape {
  const char* sKey;
  const char* sText;
  std::string (*make)(size_t nBytes);
};

const Shape kShapes[] = {
    {"nested_ucase", "k x {fn UCASE( + x + k x )}",
     [](size_t n) { return nested("{fn UCASE(", "x", ")}", n); }},
    {"nested_mixed", "k x {fn CONCAT(a, {fn LENGTH( ... )})}",
     [](size_t n) { return nested("{fn CONCAT(a, {fn LENGTH( ", "x", " )})}", n); }},
    {"nested_unknown", "k x {fn FOO  + x + k x }",
     [](size_t n) { return nested("{fn FOO ", "x", "}", n); }},
    {"nested_call", "k x {call p({fn UCASE( + x + k x )});}",
     [](size_t n) { return nested("{call p({fn UCASE(", "x", ")})}", n); }},
    {"long_argument", "{fn UCASE( + n bytes + )}",
     [](size_t n) { return "{fn UCASE(" + std::string(n, 'x') + ")}"; }},
    {"many_arguments", "{fn FOO(a,a,a,...)}",
     [](size_t n) { return "{fn FOO(" + repeatTo("a,", n) + "a)}"; }},
    {"blank_argument", "{fn UCASE( + blanks + x + blanks + )}",
     [](size_t n) { return "{fn UCASE(" + std::string(n / 2, ' ') + "x" + std::string(n / 2, ' ') + ")}"; }},
    {"dense_clauses", "the dense text (clauses side by side)",
     [](size_t n) { return repeatTo(kDense, n); }},
    // Clauses nested in the argument that is read and upper-cased: the
    // type of CONVERT, the unit of TIMESTAMPADD and TIMESTAMPDIFF.
    {"nested_convert", "k x {fn CONVERT(a, + sql_integer + k x )}",
     [](size_t n) { return nested("{fn CONVERT(a, ", "sql_integer", ")}", n); }},
    {"nested_timestampadd", "k x {fn TIMESTAMPADD( + sql_tsi_day + k x , 1, ts)}",
     [](size_t n) { return nested("{fn TIMESTAMPADD(", "sql_tsi_day", ", 1, ts)}", n); }},
    {"nested_timestampdiff", "k x {fn TIMESTAMPDIFF( + sql_tsi_day + k x , a, b)}",
     [](size_t n) { return nested("{fn TIMESTAMPDIFF(", "sql_tsi_day", ", a, b)}", n); }},
    // The same nesting as nested_mixed with the debug log on (its lines go
    // to /dev/null).
    {"nested_mixed_debug_log", "nested_mixed, debug log on",
     [](size_t n) { return nested("{fn CONCAT(a, {fn LENGTH( ", "x", " )})}", n); }},
};

bool isDebugShape(const Shape& shape) { return std::string_view(shape.sKey).ends_with("_debug_log"); }

// Standard output (the log's) sent to /dev/null while a debug shape runs.
class QuietLog {
 public:
  explicit QuietLog(bool bOn) {
    if (!bOn) return;
    std::fflush(stdout);
    m_nSaved = dup(1);
    const int nNull = open("/dev/null", O_WRONLY);
    dup2(nNull, 1);
    close(nNull);
  }
  ~QuietLog() {
    if (m_nSaved < 0) return;
    std::fflush(stdout);
    dup2(m_nSaved, 1);
    close(m_nSaved);
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  int m_nSaved = -1;
};

// The thread's CPU clock: getrusage counts in scheduler ticks here.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Session {
  std::shared_ptr<corvantaConnection> pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  // The request text, lent to each rows object in turn: a translation
  // copies nothing before it starts, as none did when the rows read the
  // text through their statement.
  std::string sRequestText;
  Session() {
    con.m_config.M_uDatabaseVersionNumber = 172003;
  }
  // The least minor page faults of the thread per translation in one of
  // the passes of the last translate() with bCpu: unlike the time, the
  // load of the machine does not move them.
  double dLeastFaults = 0;
  // The least wall time of nRuns translations; with bCpu, the least CPU
  // time of the thread instead, which a loaded machine disturbs less, of
  // nRuns passes of nBatch translations each, per translation.
  double translate(const std::string& sText, int nRuns, bool bCpu = false, int nBatch = 1) {
    sRequestText = sText;
    const auto once = [&] {
      CorvantaRows rows;
      rows.m_con = pCon;
      rows.m_sRequestText.swap(sRequestText);
      rows.m_sFieldQuote.assign(1, '"');
      rows.m_sFieldSeparator.assign(1, ',');
      if (Error err = toNativeSQL(rows)) {
        std::fprintf(stderr, "translation failed: %s\n", err.text().c_str());
        std::exit(1);
      }
      sRequestText.swap(rows.m_sRequestText);
    };
    if (!bCpu) return best(nRuns, once);
    const auto threadFaults = [] {
      rusage ru{};
      getrusage(RUSAGE_THREAD, &ru);
      return long(ru.ru_minflt);
    };
    double dBest = 1e30;
    dLeastFaults = 1e30;
    for (int i = 0; i < nRuns; ++i) {
      const long nFaults0 = threadFaults();
      const double t0 = threadSeconds();
      for (int k = 0; k < nBatch; ++k) once();
      dBest = std::min(dBest, (threadSeconds() - t0) / nBatch);
      dLeastFaults = std::min(dLeastFaults, double(threadFaults() - nFaults0) / nBatch);
    }
    return dBest;
  }
};

volatile size_t g_uSink;

}  // namespace

// One translation of one shape, alone, for a callgrind run
// (--toggle-collect=*translateShapeOnce*).
__attribute__((noinline)) void translateShapeOnce(Session& session, const std::string& sText) {
  session.translate(sText, 1);
}

int main(int argc, char** argv) {
  constexpr size_t kMB = 1 << 20;
  constexpr int kRuns = 15;
  Session session;

  bench::Args args(argc, argv, "escape_bench [--shape KEY --bytes N | --shapes [KEY...]]");
  std::vector<std::string_view> aKeys;
  for (const Shape& shape : kShapes) aKeys.emplace_back(shape.sKey);
  std::string sShape;
  size_t nBytes = 0;
  bool bShapesOnly = false;
  std::vector<std::string_view> aOnly;
  while (args.next()) {
    if (args.is("--shape")) sShape = args.choice(aKeys);
    else if (args.is("--bytes")) nBytes = args.whole<size_t>(1, size_t(1) << 32);
    else if (args.is("--shapes")) {
      bShapesOnly = true;
      aOnly = args.rest(aKeys);
    } else args.unknown();
  }
  if (!sShape.empty() && (nBytes == 0 || bShapesOnly)) args.fail("--shape needs --bytes, and goes without --shapes");
  if (sShape.empty() && nBytes != 0) args.fail("--bytes goes with --shape");

  // escape_bench --shape KEY --bytes N: that shape's text translated once.
  if (!sShape.empty()) {
    for (const Shape& shape : kShapes) {
      if (sShape != shape.sKey) continue;
      const std::string sText = shape.make(nBytes);
      session.con.m_params.M_uLog = isDebugShape(shape) ? uint64_t(LOG_DEBUG) : 0;
      {
        QuietLog quiet(isDebugShape(shape));
        translateShapeOnce(session, sText);
      }
      bench::result("escape_shape_bytes", double(sText.size()));
      return 0;
    }
  }

  // escape_bench --shapes [KEY...]: the shapes alone, all or those named.
  if (!bShapesOnly) {
    // memcpy, plain and dense taken in turns, best of each.
    const std::string sPlain = repeatTo(kPlain, kMB);
    const std::string sDense = repeatTo(kDense, kMB);
    std::vector<char> abDst(sPlain.size());
    double dMemcpy = 1e30, dPlain = 1e30, dDense = 1e30;
    for (int r = 0; r < kRuns; ++r) {
      dMemcpy = std::min(dMemcpy, best(1, [&] {
                           std::memcpy(abDst.data(), sPlain.data(), sPlain.size());
                           g_uSink = size_t(abDst[abDst.size() / 2]);
                         }));
      dPlain = std::min(dPlain, session.translate(sPlain, 1));
      dDense = std::min(dDense, session.translate(sDense, 1));
    }
    const double dMiB = double(kMB) / 1e6;
    bench::result("escape_memcpy_mb_per_s", dMiB / dMemcpy);
    bench::result("escape_plain_mb_per_s", dMiB / dPlain);
    bench::result("escape_dense_mb_per_s", dMiB / dDense);
    std::printf("memcpy 1 MB        %9.1f MB/s\n", 1.0 / dMemcpy);
    std::printf("plain text 1 MB    %9.1f MB/s  (plain/memcpy time %.1f)\n", 1.0 / dPlain, dPlain / dMemcpy);
    std::printf("dense clauses 1 MB %9.1f MB/s  (dense/plain time %.2f, dense/memcpy time %.1f)\n", 1.0 / dDense,
                dDense / dPlain, dDense / dMemcpy);

    for (size_t n : {2u, 4u}) {
      const double dP = session.translate(repeatTo(kPlain, n * kMB), 5);
      const double dD = session.translate(repeatTo(kDense, n * kMB), 5);
      std::printf("%zu MB: plain %.2fx, dense %.2fx the 1 MB time\n", n, dP / dPlain, dD / dDense);
    }
  }

  // The shapes: CPU time per byte at the largest size against the
  // smallest. Every size gets the same passes, taken in rounds that
  // translate the three sizes in turn (each round starting with the next
  // size), so that the machine's load weighs on them alike; a pass translates 4 MB of text (a smaller text as many
  // times over), so that the passes of every size last alike and are as
  // likely to find the machine quiet; each figure is the least of its
  // size's passes, per translation. A size
  // whose translation takes longer than kSlowPass seconds (a quadratic translator
  // takes tens of seconds at 4 MB) is not translated again. Taken twice:
  // with the C library's default heap settings, under which a large text
  // that is freed may go back to the system and be faulted in afresh by
  // the next pass, and then with the heap kept (mallopt: no trimming, no
  // mmap below 32 MB), where every size runs on warm memory.
  constexpr int kShapeRounds = 7;
  constexpr double kSlowPass = 5.0;
  const auto runShapes = [&](const char* sHeap, const std::string& sSuffix) {
    for (const Shape& shape : kShapes) {
      if (!aOnly.empty() && std::find(aOnly.begin(), aOnly.end(), std::string_view(shape.sKey)) == aOnly.end())
        continue;
      session.con.m_params.M_uLog = isDebugShape(shape) ? uint64_t(LOG_DEBUG) : 0;
      constexpr size_t aSizes[3] = {256 * 1024, kMB, 4 * kMB};
      std::string asTexts[3];
      double aBest[3] = {1e30, 1e30, 1e30};
      double adFaults[3] = {1e30, 1e30, 1e30};
      bool abSlow[3] = {};
      for (int i = 0; i < 3; ++i) asTexts[i] = shape.make(aSizes[i]);
      {
        QuietLog quiet(isDebugShape(shape));
        for (int nRound = 0; nRound < kShapeRounds; ++nRound)
          for (int j = 0; j < 3; ++j) {
            const int i = (j + nRound) % 3;
            if (abSlow[i]) continue;
            const double d = session.translate(asTexts[i], 1, true, int(aSizes[2] / aSizes[i]));
            aBest[i] = std::min(aBest[i], d);
            adFaults[i] = std::min(adFaults[i], session.dLeastFaults);
            abSlow[i] = d > kSlowPass;
          }
      }
      double aPerByte[3] = {}, aFaultsPerMB[3] = {};
      for (int i = 0; i < 3; ++i) {
        aPerByte[i] = aBest[i] / double(asTexts[i].size());
        aFaultsPerMB[i] = adFaults[i] / (double(asTexts[i].size()) / double(kMB));
        bench::result(std::string("escape_") + shape.sKey + "_" + std::to_string(aSizes[i] / 1024) + "k" + sSuffix +
                          "_faults_per_mb",
                      aFaultsPerMB[i]);
        bench::result(std::string("escape_") + shape.sKey + "_" + std::to_string(aSizes[i] / 1024) + "k" + sSuffix +
                          "_mb_per_s",
                      1e-6 / aPerByte[i]);
      }
      bench::result(std::string("escape_") + shape.sKey + sSuffix + "_growth", aPerByte[2] / aPerByte[0]);
      std::printf("%-7s heap %-50s 256 KB %8.1f MB/s, 1 MB %8.1f MB/s, 4 MB %8.1f MB/s; per byte 4 MB / 256 KB %.2f;"
                  " page faults per MB %.0f / %.0f / %.0f\n",
                  sHeap, shape.sText, 1e-6 / aPerByte[0], 1e-6 / aPerByte[1], 1e-6 / aPerByte[2],
                  aPerByte[2] / aPerByte[0], aFaultsPerMB[0], aFaultsPerMB[1], aFaultsPerMB[2]);
    }
  };
  // The same rounds for a copy of each size's text (one memcpy a pass per
  // text translated): what the caches alone make of 4 MB against 256 KB
  // on this machine, the floor of a shape that mostly copies.
  if (aOnly.empty()) {
    constexpr size_t aSizes[3] = {256 * 1024, kMB, 4 * kMB};
    double aBest[3] = {1e30, 1e30, 1e30};
    std::string asTexts[3], asCopies[3];
    for (int i = 0; i < 3; ++i) {
      asTexts[i] = repeatTo(kPlain, aSizes[i]);
      asCopies[i].resize(asTexts[i].size());
    }
    for (int nRound = 0; nRound < kShapeRounds; ++nRound)
      for (int j = 0; j < 3; ++j) {
        const int i = (j + nRound) % 3;
        const int nBatch = int(aSizes[2] / aSizes[i]);
        const double t0 = threadSeconds();
        for (int k = 0; k < nBatch; ++k) {
          std::memcpy(asCopies[i].data(), asTexts[i].data(), asTexts[i].size());
          g_uSink = size_t(asCopies[i][size_t(k) % asCopies[i].size()]);
        }
        aBest[i] = std::min(aBest[i], (threadSeconds() - t0) / nBatch / double(asTexts[i].size()));
      }
    bench::result("escape_memcpy_growth", aBest[2] / aBest[0]);
    std::printf("memcpy of the same sizes: 256 KB %.0f MB/s, 4 MB %.0f MB/s; per byte 4 MB / 256 KB %.2f\n",
                1e-6 / aBest[0], 1e-6 / aBest[2], aBest[2] / aBest[0]);
  }
  runShapes("default", "");
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  runShapes("kept", "_heap_kept");
  session.con.m_params.M_uLog = 0;
  if (bShapesOnly) return 0;

  // Dispatch of one function name: the recognisers tried in order until
  // one matches, as compiled patterns and as keyword matchers.
  const auto& r = escapeRecognisers();
  const std::string_view aNames[] = {"UCASE", "CONCAT ", "TIMESTAMPADD", "corvanta_values_on", "corvanta_provide",
                                     "FOO", "corvanta_rows_handle", "Now"};
  constexpr int kLoops = 2000;
  size_t nHitsRE = 0, nHitsFast = 0;
  const double dRE = best(5, [&] {
    for (int i = 0; i < kLoops; ++i)
      for (std::string_view s : aNames) {
        const re2::StringPiece sp(s.data(), s.size());
        bool bHit = false;
        for (const auto& e : r.aScalar)
          if (!bHit && re2::RE2::PartialMatch(sp, *e.re)) bHit = true;
        for (const auto& e : r.aDriver)
          if (!bHit && re2::RE2::PartialMatch(sp, *e.re)) bHit = true;
        nHitsRE += bHit;
      }
  });
  const double dFast = best(5, [&] {
    for (int i = 0; i < kLoops; ++i)
      for (std::string_view s : aNames) {
        bool bHit = false;
        for (const auto& e : r.aScalar)
          if (!bHit && matchEscapeName(s, e.sName)) bHit = true;
        for (const auto& e : r.aDriver)
          if (!bHit && matchEscapeName(s, e.sName)) bHit = true;
        nHitsFast += bHit;
      }
  });
  const double nLookups = double(kLoops) * double(std::size(aNames));
  std::printf("name dispatch: patterns %.0f ns, matchers %.0f ns per name (%.0fx)%s\n", dRE / nLookups * 1e9,
              dFast / nLookups * 1e9, dRE / dFast, nHitsRE == nHitsFast ? "" : "  MISMATCH");
  return 0;
}
