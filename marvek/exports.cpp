// The 39 exported C functions. Each waits for the library's start-up, runs
// its body, and keeps every C++ exception on this side of the boundary: a
// body that throws (the heap exhausted, say) reports the failure through
// the function's own error parameters, a ping reports 0, and a free
// reports nothing.
#include "marvek/exports.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "marvek/binding_startup.h"
#include "marvek/go_api.h"
#include "marvek/host_memory.h"

namespace {

using namespace std::string_view_literals;

// The text of an exception that escaped a body; never throws.
char* exceptionText(std::exception_ptr ep) noexcept {
  try {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      return corvantasql::newHostText(std::string("Unexpected failure in the Corvanta SQL driver: ") + e.what());
    } catch (...) {
      return corvantasql::newHostText("Unexpected failure in the Corvanta SQL driver"sv);
    }
  } catch (...) {
    return corvantasql::newHostText(corvantasql::kOutOfMemoryText);
  }
}

// General and JavaScript-host functions: the failure goes to ppcError,
// unless the body already stored a text there.
template <typename F>
void withErrorText(char** ppcError, F&& fnBody) noexcept {
  try {
    corvantasql::startLibraryRuntime();
    fnBody();
  } catch (...) {
    char* pc = exceptionText(std::current_exception());
    if (ppcError && !*ppcError) {
      *ppcError = pc;
    } else {
      std::free(pc);
    }
  }
}

// R functions: the failure goes out as a byte count and an address.
template <typename F>
void withErrorMarshal(int* pnErrorByteCount, unsigned long long* puErrorPtr, F&& fnBody) noexcept {
  try {
    corvantasql::startLibraryRuntime();
    fnBody();
  } catch (...) {
    corvantasql::marshalOutputString(exceptionText(std::current_exception()), pnErrorByteCount, puErrorPtr);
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
  withErrorText(ppcError, [&] { corvantasql::goCloseConnection(uLog, uConnHandle, ppcError); });
}

void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
  try {
    corvantasql::startLibraryRuntime();
    corvantasql::goPingConnection(uLog, uConnHandle, pnStatus);
  } catch (...) {
    if (pnStatus) *pnStatus = 0;
  }
}

void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  withErrorText(ppcError, [&] { corvantasql::goCancelRequest(uLog, uConnHandle, ppcError); });
}

void goCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                  unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                  unsigned long long* puRowsHandle) {
  withErrorText(ppcError, [&] {
    corvantasql::createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                            puRowsHandle, false);
  });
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
  withErrorText(ppcError, [&] { corvantasql::goCloseRows(uLog, uRowsHandle, ppcError); });
}

void goFreePointer(unsigned long long uLog, void* p) {
  quietly([&] { corvantasql::goFreePointer(uLog, p); });
}

// ---- JavaScript-host family

void jsgoParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
  withErrorText(ppcError, [&] { corvantasql::jsgoParseParams(pcConnectParams, ppcError, puLog); });
}

void jsgoCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                          unsigned long long* puConnHandle) {
  withErrorText(ppcError, [&] {
    corvantasql::jsgoCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
  });
}

void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  withErrorText(ppcError, [&] { corvantasql::jsgoCloseConnection(uLog, uConnHandle, ppcError); });
}

void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
  try {
    corvantasql::startLibraryRuntime();
    corvantasql::jsgoPingConnection(uLog, uConnHandle, pnStatus);
  } catch (...) {
    if (pnStatus) *pnStatus = 0;
  }
}

void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  withErrorText(ppcError, [&] { corvantasql::jsgoCancelRequest(uLog, uConnHandle, ppcError); });
}

void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                    unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                    unsigned long long* puRowsHandle) {
  withErrorText(ppcError, [&] {
    corvantasql::jsgoCreateRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                                puRowsHandle);
  });
}

void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                        unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) {
  withErrorText(ppcError, [&] {
    corvantasql::jsgoResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount,
                                    ppcColumnMetaData);
  });
}

void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  int* pnColumnValuesByteCount, void** ppcColumnValues) {
  withErrorText(ppcError, [&] {
    corvantasql::jsgoFetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
  });
}

void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail) {
  withErrorText(ppcError, [&] { corvantasql::jsgoNextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
  withErrorText(ppcError, [&] { corvantasql::jsgoCloseRows(uLog, uRowsHandle, ppcError); });
}

void jsgoFreePointer(unsigned long long uLog, void* p) {
  quietly([&] { corvantasql::jsgoFreePointer(uLog, p); });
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
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoCloseConnection(puLog, puConnHandle, pnErrorByteCount, puErrorPtr);
  });
}

void rgoPingConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnStatus) {
  try {
    corvantasql::startLibraryRuntime();
    corvantasql::rgoPingConnection(puLog, puConnHandle, pnStatus);
  } catch (...) {
    if (pnStatus) *pnStatus = 0;
  }
}

void rgoCreateRows(unsigned long long* puLog, unsigned long long* puConnHandle, char** ppcRequestText,
                   unsigned long long* puBindValuesByteCount, void* pcBindValues, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, unsigned long long* puRowsHandle) {
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoCreateRows(puLog, puConnHandle, ppcRequestText, puBindValuesByteCount, pcBindValues,
                               pnErrorByteCount, puErrorPtr, puRowsHandle);
  });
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
  withErrorMarshal(pnErrorByteCount, puErrorPtr, [&] {
    corvantasql::rgoCloseRows(puLog, puRowsHandle, pnErrorByteCount, puErrorPtr);
  });
}

void rgoFreeCharPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr, void** ppDest) {
  quietly([&] { corvantasql::rgoFreeCharPointer(puLog, pnByteCount, puSourcePtr, ppDest); });
}

void rgoFreeRawPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr, void* pDest) {
  quietly([&] { corvantasql::rgoFreeRawPointer(puLog, pnByteCount, puSourcePtr, pDest); });
}

}  // extern "C"
