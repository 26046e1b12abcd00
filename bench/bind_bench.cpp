// Bind: the way of a 100,000-row batch of the fetch benchmark's ten columns
// (INTEGER, BIGINT, DECIMAL(12,2), FLOAT, two VARCHARs of varied length,
// DATE, TIMESTAMP(6), SMALLINT and a VARCHAR, with NULLs) from the host's
// bind-value stream to the Start message, per row and per stage:
//   decode    the bind-value stream read into rows of values (create-rows)
//   validate  the batch checked, typed and described (one type per column)
//   compose   the Start message laid out
//   onego     validate and compose together the way a plain batch takes
//             them (composeCommonBatch, then the message of its rows), from
//             the same decoded rows; the message must be the same bytes
//   stream    the way an ordinary request's batch takes now: the stream's
//             shape read where the host hands it over (scanBindValues),
//             then validated and composed straight from its bytes
//             (composeStreamBatch, then the message of its rows), with no
//             decoding at all; the message must be the same bytes
//   release   what each way gives back once the request is done with its
//             rows: the converted rows, or the composed bodies
// against the copy limit of the same payload: a memcpy of the message's
// bytes (and, for the decoding, of the stream's bytes) into warm, reused
// memory, taken in turns with the stages (best of K each).
//
//   bind_bench [--rows N] [--runs K] [--stage both|stream|onego|general]
//
// --stage runs one way alone (for callgrind; "stream" skips the decoding).
//
// Prints "RESULT bind_<stage>_ns_per_row" (wall) and
// "bind_<stage>_cpu_ns_per_row" (the process's CPU time, user and system,
// which is what the libpq peer reports), "bind_copy_message_ns_per_row",
// "bind_copy_stream_ns_per_row", "bind_message_bytes_per_row" (best of K),
// and "bind_<stage>_faults_per_row": the page faults of the stage (fresh
// memory touched for the first time) in the last run.
#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "bench/bind_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "marvek/value_stream.h"

using namespace corvantasql;

namespace {

volatile uint64_t g_uSink;

// Puts the C library's heap in order before a timed side: one large
// request folds the small blocks freed so far (by the side timed before,
// or by this side's own last run) into its free lists. Without it each
// side's first large request pays for the blocks the other side freed.
void settleHeap() {
  void* p = std::malloc(size_t(64) << 20);
  g_uSink = reinterpret_cast<uintptr_t>(p) & 1;
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  size_t nRows = 100000;
  int nRuns = 7;
  // --stage stream|onego|general runs only that side (for callgrind); all by
  // default.
  std::string sStage = "both";
  bench::Args args(argc, argv, "bind_bench [--rows N] [--runs K] [--stage stream|onego|general]");
  while (args.next()) {
    if (args.is("--rows")) nRows = args.whole<size_t>(1, 100000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--stage")) sStage = args.choice({"stream", "onego", "general"});
    else args.unknown();
  }
  const plat::Bytes abStream = bench::bindStream(nRows);

  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it

  double dDecode = 1e30, dValidate = 1e30, dCompose = 1e30, dCopyMessage = 1e30, dCopyStream = 1e30;
  double dDecodeCpu = 1e30, dValidateCpu = 1e30, dComposeCpu = 1e30, dTotalCpu = 1e30;
  double dOneGoCpu = 1e30, dOneGoTotalCpu = 1e30, dReleaseCpu = 1e30, dOneGoReleaseCpu = 1e30;
  double dStreamCpu = 1e30, dStreamReleaseCpu = 1e30;
  long nOneGoFaults = 0, nStreamFaults = 0;
  const bool bAll = sStage == "both";

  long nDecodeFaults = 0, nValidateFaults = 0, nComposeFaults = 0;
  auto faults = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt + ru.ru_majflt;
  };
  size_t nMessage = 0;
  // The copy limit copies into memory reused from run to run and touched
  // before the first: a warm memcpy, not the page faults of fresh memory.
  plat::Bytes abCopy(abStream.size() * 2, 1);
  plat::Bytes abOneGo, abStreamWay;
  for (int r = 0; r < nRuns; ++r) {
    CorvantaRows rows;
    rows.m_con = pCon;
    rows.m_sNativeSQL = "INSERT INTO bench_rows VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    rows.m_uResponseLimit = 1 << 20;
    rows.m_bProcessingBatchRequest = true;

    long f0 = 0;
    double c0 = 0, c1 = 0, t0 = 0, t1 = 0;
    if (bAll || sStage == "stream") {
      // Straight from the host's bytes, as an ordinary request's batch goes.
      settleHeap();
      f0 = faults();
      c0 = bench::cpuSeconds();
      const plat::ByteView abView(abStream.data(), abStream.size());
      size_t nScanned = 0;
      if (!scanBindValues(abView, false, nScanned) || nScanned != nRows) {
        std::fprintf(stderr, "stream: the stream's shape was not read\n");
        return 1;
      }
      const hostBindStream stream{abView, false, nScanned, &decodeBindStream};
      composedBatch composed;
      if (!composeStreamBatch(rows, stream, composed)) {
        std::fprintf(stderr, "stream: the batch was not taken\n");
        return 1;
      }
      plat::Result<plat::Bytes> m =
          composeStartMessage(rows, boundBatch(composed, 0, composed.size()), composed.aMetadata, true);
      c1 = bench::cpuSeconds();
      nStreamFaults = faults() - f0;
      if (m.err) {
        std::fprintf(stderr, "stream compose: %s\n", m.err.text().c_str());
        return 1;
      }
      dStreamCpu = std::min(dStreamCpu, c1 - c0);
      g_uSink = m.value[m.value.size() / 2];
      abStreamWay = std::move(m.value);
      c0 = bench::cpuSeconds();
      composed = composedBatch();
      c1 = bench::cpuSeconds();
      dStreamReleaseCpu = std::min(dStreamReleaseCpu, c1 - c0);
    }
    if (sStage == "stream") continue;

    settleHeap();
    f0 = faults();
    c0 = bench::cpuSeconds();
    t0 = bench::wallSeconds();
    plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(abStream.data(), abStream.size()), false);
    t1 = bench::wallSeconds();
    c1 = bench::cpuSeconds();
    const double dDecodeCpuRun = c1 - c0;
    nDecodeFaults = faults() - f0;
    dDecodeCpu = std::min(dDecodeCpu, dDecodeCpuRun);
    if (decoded.err || decoded.value.size() != nRows) {
      std::fprintf(stderr, "decode: %s\n", decoded.err.text().c_str());
      return 1;
    }
    dDecode = std::min(dDecode, t1 - t0);

    if (sStage != "general") {
      // The one-go way first, from rows decoded afresh, in turn with the
      // general way below.
      plat::Result<BindRows> again = deserializeBindValues(plat::ByteView(abStream.data(), abStream.size()), false);
      BoundBatch batch{std::move(again.value)};
      settleHeap();
      f0 = faults();
      c0 = bench::cpuSeconds();
      composedBatch composed;
      if (!composeCommonBatch(rows, batch, composed).value) {
        std::fprintf(stderr, "onego: the batch was not taken\n");
        return 1;
      }
      plat::Result<plat::Bytes> m =
          composeStartMessage(rows, boundBatch(composed, 0, composed.size()), composed.aMetadata, true);
      c1 = bench::cpuSeconds();
      nOneGoFaults = faults() - f0;
      if (m.err) {
        std::fprintf(stderr, "onego compose: %s\n", m.err.text().c_str());
        return 1;
      }
      dOneGoCpu = std::min(dOneGoCpu, c1 - c0);
      dOneGoTotalCpu = std::min(dOneGoTotalCpu, dDecodeCpuRun + (c1 - c0));
      g_uSink = m.value[m.value.size() / 2];
      abOneGo = std::move(m.value);
      // What the request gives back when it is done with the rows.
      c0 = bench::cpuSeconds();
      composed = composedBatch();
      c1 = bench::cpuSeconds();
      dOneGoReleaseCpu = std::min(dOneGoReleaseCpu, c1 - c0);
    }
    if (sStage == "onego") continue;

    std::vector<NamedValue> aValues(1);
    aValues[0].nOrdinal = 1;
    aValues[0].value = BoundValue(BoundBatch{std::move(decoded.value)});
    deferredLobTokens tokens;
    settleHeap();
    f0 = faults();
    c0 = bench::cpuSeconds();
    t0 = bench::wallSeconds();
    plat::Result<std::vector<bindMetadata>> meta = validateBatchValues(rows, aValues, tokens);
    t1 = bench::wallSeconds();
    c1 = bench::cpuSeconds();
    const double dValidateCpuRun = c1 - c0;
    nValidateFaults = faults() - f0;
    dValidateCpu = std::min(dValidateCpu, dValidateCpuRun);
    if (meta.err) {
      std::fprintf(stderr, "validate: %s\n", meta.err.text().c_str());
      return 1;
    }
    dValidate = std::min(dValidate, t1 - t0);

    f0 = faults();
    c0 = bench::cpuSeconds();
    t0 = bench::wallSeconds();
    plat::Result<plat::Bytes> m = composeStartMessage(rows, aValues, meta.value, true);
    t1 = bench::wallSeconds();
    c1 = bench::cpuSeconds();
    dComposeCpu = std::min(dComposeCpu, c1 - c0);
    nComposeFaults = faults() - f0;
    dTotalCpu = std::min(dTotalCpu, dDecodeCpuRun + dValidateCpuRun + (c1 - c0));
    if (m.err) {
      std::fprintf(stderr, "compose: %s\n", m.err.text().c_str());
      return 1;
    }
    dCompose = std::min(dCompose, t1 - t0);
    nMessage = m.value.size();
    if (!abOneGo.empty() && abOneGo != m.value) {
      std::fprintf(stderr, "onego: the message differs from the general way's\n");
      return 1;
    }
    if (!abStreamWay.empty() && abStreamWay != m.value) {
      std::fprintf(stderr, "stream: the message differs from the general way's\n");
      return 1;
    }
    // What the request gives back when it is done with the rows: the
    // converted rows, which validation made.
    c0 = bench::cpuSeconds();
    aValues = std::vector<NamedValue>();
    c1 = bench::cpuSeconds();
    dReleaseCpu = std::min(dReleaseCpu, c1 - c0);

    // The copy limit, in the same run between the stages: the same bytes
    // copied once into warm memory.
    if (abCopy.size() < m.value.size()) abCopy.assign(m.value.size(), 1);
    t0 = bench::wallSeconds();
    std::memcpy(abCopy.data(), m.value.data(), m.value.size());
    g_uSink = abCopy[m.value.size() / 2];
    t1 = bench::wallSeconds();
    dCopyMessage = std::min(dCopyMessage, t1 - t0);
    t0 = bench::wallSeconds();
    std::memcpy(abCopy.data(), abStream.data(), abStream.size());
    g_uSink = abCopy[abStream.size() / 2];
    t1 = bench::wallSeconds();
    dCopyStream = std::min(dCopyStream, t1 - t0);
  }
  const double n = double(nRows);
  bench::result("bind_rows", n);
  bench::result("bind_stream_bytes_per_row", double(abStream.size()) / n);
  bench::result("bind_message_bytes_per_row", double(nMessage) / n);
  bench::result("bind_decode_ns_per_row", dDecode * 1e9 / n);
  bench::result("bind_validate_ns_per_row", dValidate * 1e9 / n);
  bench::result("bind_compose_ns_per_row", dCompose * 1e9 / n);
  bench::result("bind_total_ns_per_row", (dDecode + dValidate + dCompose) * 1e9 / n);
  bench::result("bind_decode_cpu_ns_per_row", dDecodeCpu * 1e9 / n);
  bench::result("bind_validate_cpu_ns_per_row", dValidateCpu * 1e9 / n);
  bench::result("bind_compose_cpu_ns_per_row", dComposeCpu * 1e9 / n);
  bench::result("bind_total_cpu_ns_per_row", dTotalCpu * 1e9 / n);
  bench::result("bind_onego_cpu_ns_per_row", dOneGoCpu * 1e9 / n);
  bench::result("bind_release_cpu_ns_per_row", dReleaseCpu * 1e9 / n);
  bench::result("bind_onego_release_cpu_ns_per_row", dOneGoReleaseCpu * 1e9 / n);
  bench::result("bind_decode_onego_cpu_ns_per_row", dOneGoTotalCpu * 1e9 / n);
  bench::result("bind_onego_faults_per_row", double(nOneGoFaults) / n);
  bench::result("bind_stream_cpu_ns_per_row", dStreamCpu * 1e9 / n);
  bench::result("bind_stream_release_cpu_ns_per_row", dStreamReleaseCpu * 1e9 / n);
  bench::result("bind_stream_faults_per_row", double(nStreamFaults) / n);
  bench::result("bind_decode_faults_per_row", double(nDecodeFaults) / n);
  bench::result("bind_validate_faults_per_row", double(nValidateFaults) / n);
  bench::result("bind_compose_faults_per_row", double(nComposeFaults) / n);
  bench::result("bind_copy_message_ns_per_row", dCopyMessage * 1e9 / n);
  bench::result("bind_copy_stream_ns_per_row", dCopyStream * 1e9 / n);
  return 0;
}
