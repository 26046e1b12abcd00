// The operations that need no handle: random bytes, combining two JSON
// texts, parsing connection parameters, and returning memory to the C heap.
#include <cstdlib>
#include <optional>

#include "corvantasql/session/conparams.h"
#include "marvek/go_api.h"
#include "marvek/host_memory.h"
#include "marvek/json_combine.h"
#include "marvek/marvek_log.h"
#include "platform/format.h"
#include "platform/random.h"

namespace corvantasql {

// Serves the host calls that touch no connection or rows handle. Those that can fail share one
// shape: they return early with an error text stored, and only after the last check store no error
// and write their results, so a failure leaves the result locations untouched. Buffers handed out
// belong to the host until it gives them back, for instance through goFreePointer.
void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount, char** ppcError, void** ppcRandom) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goGetRandomBytes nRandomByteCount=%v", nRandomByteCount) : "",
               "< leave goGetRandomBytes");
  if (nRandomByteCount < 0) {
    storeErrorText(ppcError, plat::Sprintf("Invalid random byte count %v", nRandomByteCount));
    return;
  }
  const size_t n = size_t(nRandomByteCount);
  // malloc(0) may return null, which would pass for out of memory; asking for 1 byte instead keeps
  // null a sure sign of failure.
  auto* p = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (!p) {
    storeErrorText(ppcError, kOutOfMemoryText);
    return;
  }
  if (plat::Error err = plat::cryptoRandomBytes(std::span<uint8_t>(p, n))) {
    std::free(p);
    storeError(ppcError, err);
    return;
  }
  storeNoError(ppcError);
  handOut(ppcRandom, static_cast<void*>(p));
}

void goCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined) {
  std::string sParams = hostText(pcConnectParams);
  std::string sArgs = hostText(pcConnectArgs);
  auto [sCombined, err] = combineJSON(sParams, sArgs);
  // Wiped before the error check, so the failing path leaves no copy in these strings either.
  plat::secureZero(sParams);
  plat::secureZero(sArgs);
  if (err) {
    storeError(ppcError, err);
    return;
  }
  char* pc = newHostText(sCombined);
  plat::secureZero(sCombined);
  if (!pc) {
    storeErrorText(ppcError, kOutOfMemoryText);
    return;
  }
  storeNoError(ppcError);
  handOut(ppcCombined, pc);
}

void parseParams(const char* pcConnectParams, char** ppcError, unsigned long long* puLog, int* pnImmediate) {
  std::string sParams = hostText(pcConnectParams);
  auto [params, err] = ParseConParams(sParams);
  plat::secureZero(sParams);
  if (err) {
    storeError(ppcError, err);
    return;
  }
  storeNoError(ppcError);
  // Written only after a successful parse; a null location is skipped.
  if (puLog) *puLog = params.M_uLog;
  if (pnImmediate) *pnImmediate = params.M_bImmediate ? 1 : 0;
}

void goFreePointer(unsigned long long uLog, void* p) {
  const BindingLog log{uLog};
  // Made only with TRACE lines on: a call per row should not build two
  // empty texts.
  std::optional<TraceScope> t;
  // The location is passed explicitly because a default argument would be evaluated inside
  // emplace, not in this function.
  if (log.trace()) {
    t.emplace(log, plat::Logf("> enter goFreePointer p=%p", p), plat::Logf("< leave goFreePointer p=%p", p),
              plat::SourceLocation::current());
  }
  freeHostMemory(p);
}

}  // namespace corvantasql
