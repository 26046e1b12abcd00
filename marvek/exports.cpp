// The 39 exported C functions. Each waits for the library's start-up, runs
// its body, and keeps every C++ exception on this side of the boundary: a
// body that throws (the heap exhausted, say) reports the failure through
// the function's own error parameters, a ping reports 0, and a free
// reports nothing.
#include "marvek/exports.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include "marvek/binding_startup.h"
#include "marvek/call_loads.h"
#include "marvek/go_api.h"
#include "marvek/host_memory.h"
#include "marvek/marvek_log.h"
#include "platform/error.h"
#include "platform/format.h"

namespace {

using namespace std::string_view_literals;

// The text of an exception that escaped a body, followed by the words of
// the loads whose stage the call moved and nothing told (call_loads.h);
// never throws, and takes no memory but the text's. What a call did on the
// database's side (rows a load committed or kept) is told by the job that
// did it as its error; a fault past the job leaves the load's words, made
// beforehand, to be told here.
char* exceptionText(std::exception_ptr ep, corvantasql::callLoads& loads) noexcept {
  // The exception lives in ep, and its words with it.
  const char* szWhat = nullptr;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    szWhat = e.what();
  } catch (...) {
  }
  std::array<plat::Error, corvantasql::callLoads::kMaxTold> aWords;
  const size_t n = loads.takeWords(aWords);
  return corvantasql::lastResortText(szWhat, std::span<const plat::Error>(aWords.data(), n));
}

// The handle a call runs on, whose session's loads its last resort tells
// of: a connection handle, or a rows handle (its connection's, looked up
// before the body can take the handle out of the table); neither for a
// call on no connection. Read inside the call's guard, as the body reads it.
struct callOn {
  const unsigned long long* puConnHandle = nullptr;
  const unsigned long long* puRowsHandle = nullptr;

  void begin(corvantasql::callLoads& loads) const noexcept {
    if (puConnHandle) {
      loads.begin(*puConnHandle);
    } else if (puRowsHandle) {
      loads.beginOnRows(*puRowsHandle);
    }
  }
};

callOn onConnection(const unsigned long long* puConnHandle) noexcept { return {.puConnHandle = puConnHandle}; }
callOn onRows(const unsigned long long* puRowsHandle) noexcept { return {.puRowsHandle = puRowsHandle}; }

// General and JavaScript-host functions: the failure goes to ppcError,
// unless the body already stored a text there.
template <typename F>
void withErrorText(char** ppcError, F&& fnBody, callOn on = {}) noexcept {
  corvantasql::callLoads loads;
  try {
    corvantasql::startLibraryRuntime();
    on.begin(loads);
    fnBody();
  } catch (...) {
    char* pc = exceptionText(std::current_exception(), loads);
    if (ppcError && !*ppcError) {
      *ppcError = pc;
    } else {
      std::free(pc);
    }
  }
}

// R functions: the failure goes out as a byte count and an address.
template <typename F>
void withErrorMarshal(int* pnErrorByteCount, unsigned long long* puErrorPtr, F&& fnBody, callOn on = {}) noexcept {
  corvantasql::callLoads loads;
  try {
    corvantasql::startLibraryRuntime();
    on.begin(loads);
    fnBody();
  } catch (...) {
    corvantasql::marshalOutputString(exceptionText(std::current_exception(), loads), pnErrorByteCount, puErrorPtr);
  }
}

// The free functions, which report nothing.
template <typename F>
void quietly(F&& fnBody) noexcept {
  try {
    corvantasql::startLibraryRuntime();
    fnBody();
  } catch (...) {
  }
}

// The ping functions, which report through their status only: 0 when the
// body failed.
template <typename F>
void withStatus(int* pnStatus, F&& fnBody) noexcept {
  try {
    corvantasql::startLibraryRuntime();
    fnBody();
  } catch (...) {
    if (pnStatus) *pnStatus = 0;
  }
}

// The JavaScript-host functions: the general function between a TRACE line
// "> enter " and one "< leave " followed by their own name, with no values.
// A line that cannot be written is no failure of the call. The lines carry
// the JavaScript-host function's own source line.
template <typename F>
void jsTraced(unsigned long long uLog, std::string_view sName, F&& fnGeneral,
              const plat::SourceLocation& loc = plat::SourceLocation::current()) noexcept {
  std::optional<corvantasql::TraceScope> t;
  try {
    corvantasql::startLibraryRuntime();
    const corvantasql::BindingLog log{uLog};
    if (log.trace()) t.emplace(log, plat::Logf("> enter %v", sName), plat::Logf("< leave %v", sName), loc);
  } catch (...) {
  }
  fnGeneral();
}

}  // namespace

// Every exported function has C linkage and returns nothing.
extern "C" {

// ---- General family

void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount, char** ppcError, void** ppcRandom) {
  withErrorText(ppcError, [&] { corvantasql::goGetRandomBytes(uLog, nRandomByteCount, ppcError, ppcRandom); });
}

void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined) {
  withErrorText(ppcError, [&] { corvantasql::goCombineJSON(pcConnectParams, pcConnectArgs, ppcError, ppcCombined); });
}

void goParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
  withErrorText(ppcError, [&] { corvantasql::parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

void goCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                        unsigned long long* puConnHandle) {
  withErrorText(ppcError, [&] {
    corvantasql::goCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
  });
}

void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  withErrorText(
      ppcError, [&] { corvantasql::goCloseConnection(uLog, uConnHandle, ppcError); }, onConnection(&uConnHandle));
}

void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
  withStatus(pnStatus, [&] { corvantasql::goPingConnection(uLog, uConnHandle, pnStatus); });
}

void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  withErrorText(
      ppcError, [&] { corvantasql::goCancelRequest(uLog, uConnHandle, ppcError); }, onConnection(&uConnHandle));
}

void goCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                  unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                  unsigned long long* puRowsHandle) {
  withErrorText(
      ppcError,
      [&] {
        corvantasql::createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                                puRowsHandle, false);
      },
      onConnection(&uConnHandle));
}

void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                      unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  withErrorText(ppcError, [&] {
    corvantasql::goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount,
                                  ppcColumnMetaData);
  });
}

void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, int* pnPOSIXlt) {
  withErrorText(ppcError, [&] { corvantasql::goResultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt); });
}

void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                int* pnColumnValuesByteCount, void** ppcColumnValues) {
  withErrorText(ppcError, [&] {
    corvantasql::goFetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
  });
}

void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail) {
  withErrorText(ppcError, [&] { corvantasql::goNextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
  withErrorText(ppcError, [&] { corvantasql::goCloseRows(uLog, uRowsHandle, ppcError); }, onRows(&uRowsHandle));
}

void goFreePointer(unsigned long long uLog, void* p) {
  quietly([&] { corvantasql::goFreePointer(uLog, p); });
}

// ---- JavaScript-host family: the general functions with TRACE lines of their own

void jsgoParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
  goParseParams(pcConnectParams, ppcError, puLog);  // the one that writes no lines
}

void jsgoCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                          unsigned long long* puConnHandle) {
  jsTraced(uLog, "jsgoCreateConnection",
           [&] { goCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle); });
}

void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  jsTraced(uLog, "jsgoCloseConnection", [&] { goCloseConnection(uLog, uConnHandle, ppcError); });
}

void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
  jsTraced(uLog, "jsgoPingConnection", [&] { goPingConnection(uLog, uConnHandle, pnStatus); });
}

void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  jsTraced(uLog, "jsgoCancelRequest", [&] { goCancelRequest(uLog, uConnHandle, ppcError); });
}

void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                    unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                    unsigned long long* puRowsHandle) {
  jsTraced(uLog, "jsgoCreateRows", [&] {
    goCreateRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle);
  });
}

void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                        unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) {
  jsTraced(uLog, "jsgoResultMetaData", [&] {
    goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount, ppcColumnMetaData);
  });
}

void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  int* pnColumnValuesByteCount, void** ppcColumnValues) {
  jsTraced(uLog, "jsgoFetchRow",
           [&] { goFetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues); });
}

void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail) {
  jsTraced(uLog, "jsgoNextResult", [&] { goNextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
  jsTraced(uLog, "jsgoCloseRows", [&] { goCloseRows(uLog, uRowsHandle, ppcError); });
}

void jsgoFreePointer(unsigned long long uLog, void* p) {
  jsTraced(uLog, "jsgoFreePointer", [&] { goFreePointer(uLog, p); });
}

// ---- R family

void rgoGetRandomBytes(unsigned long long* puLog, int* pnRandomByteCount, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, void** ppcRandom) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoGetRandomBytes(puLog, pnRandomByteCount, pnErrorByteCount, puErrorPtr, ppcRandom);
  });
}

void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                    unsigned long long* puErrorPtr, int* pnCombinedByteCount, unsigned long long* puCombinedPtr) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoCombineJSON(ppcConnectParams, ppcConnectArgs, pnErrorByteCount, puErrorPtr, pnCombinedByteCount,
                                puCombinedPtr);
  });
}

void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                    unsigned long long* puLog, int* pnImmediate) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoParseParams(ppcConnectParams, pnErrorByteCount, puErrorPtr, puLog, pnImmediate);
  });
}

void rgoCreateConnection(unsigned long long* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                         int* pnErrorByteCount, unsigned long long* puErrorPtr, unsigned long long* puConnHandle) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoCreateConnection(puLog, ppcVersionNumber, ppcConnectParams, pnErrorByteCount, puErrorPtr,
                                     puConnHandle);
  });
}

void rgoCloseConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnErrorByteCount,
                        unsigned long long* puErrorPtr) {
  withErrorMarshal(
      pnErrorByteCount, puErrorPtr,
      [&] { corvantasql::rgoCloseConnection(puLog, puConnHandle, pnErrorByteCount, puErrorPtr); },
      onConnection(puConnHandle));
}

void rgoPingConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnStatus) {
  withStatus(pnStatus, [&] { corvantasql::rgoPingConnection(puLog, puConnHandle, pnStatus); });
}

void rgoCreateRows(unsigned long long* puLog, unsigned long long* puConnHandle, char** ppcRequestText,
                   unsigned long long* puBindValuesByteCount, void* pcBindValues, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, unsigned long long* puRowsHandle) {
  withErrorMarshal(
      pnErrorByteCount, puErrorPtr,
      [&] {
        corvantasql::rgoCreateRows(puLog, puConnHandle, ppcRequestText, puBindValuesByteCount, pcBindValues,
                                   pnErrorByteCount, puErrorPtr, puRowsHandle);
      },
      onConnection(puConnHandle));
}

void rgoResultMetaData(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, unsigned long long* puActivityCount,
                       int* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoResultMetaData(puLog, puRowsHandle, pnErrorByteCount, puErrorPtr, puActivityCount,
                                   pnColumnMetaDataByteCount, ppcColumnMetaData);
  });
}

void rgoResultPOSIXlt(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                      unsigned long long* puErrorPtr, int* pnPOSIXlt) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoResultPOSIXlt(puLog, puRowsHandle, pnErrorByteCount, puErrorPtr, pnPOSIXlt);
  });
}

void rgoFetchRows(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr, long long* pnRowCount, void* pcDesiredRowCount,
                  long long* pnColumnValuesByteCount, void** ppcColumnValues) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoFetchRows(puLog, puRowsHandle, pnErrorByteCount, puErrorPtr, pnRowCount, pcDesiredRowCount,
                              pnColumnValuesByteCount, ppcColumnValues);
  });
}

void rgoNextResult(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, char** ppcAvail) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoNextResult(puLog, puRowsHandle, pnErrorByteCount, puErrorPtr, ppcAvail);
  });
}

void rgoCloseRows(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr) {
  withErrorMarshal(
      pnErrorByteCount, puErrorPtr,
      [&] { corvantasql::rgoCloseRows(puLog, puRowsHandle, pnErrorByteCount, puErrorPtr); }, onRows(puRowsHandle));
}

void rgoFreeCharPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr, void** ppDest) {
  quietly([&] { corvantasql::rgoFreeCharPointer(puLog, pnByteCount, puSourcePtr, ppDest); });
}

void rgoFreeRawPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr, void* pDest) {
  quietly([&] { corvantasql::rgoFreeRawPointer(puLog, pnByteCount, puSourcePtr, pDest); });
}

}  // extern "C"
