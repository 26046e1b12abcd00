// The JavaScript-host and R forms of the operations, over the general
// bodies.
#include <cstdlib>
#include <cstring>

#include "marvek/go_api.h"
#include "marvek/host_memory.h"
#include "marvek/marvek_log.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The JavaScript-host functions' own enter and leave lines, without values.
class JsTrace {
 public:
  JsTrace(unsigned long long uLog, std::string_view sName,
          const plat::SourceLocation& loc = plat::SourceLocation::current())
      : m_t(BindingLog{uLog}, BindingLog{uLog}.trace() ? plat::Sprintf("> enter %v", sName) : "",
            BindingLog{uLog}.trace() ? plat::Sprintf("< leave %v", sName) : "", loc) {}

 private:
  TraceScope m_t;
};

unsigned long long valueAt(const unsigned long long* pu) { return pu ? *pu : 0; }
const char* textAt(char** ppc) { return ppc ? *ppc : nullptr; }

// An error location of the R form's own, handed out with
// marshalOutputString; a text not handed out (an exception on the way) is
// freed.
class RError {
 public:
  RError() = default;
  ~RError() { std::free(m_pc); }
  RError(const RError&) = delete;
  RError& operator=(const RError&) = delete;
  char** location() { return &m_pc; }
  void marshal(int* pnErrorByteCount, unsigned long long* puErrorPtr) {
    marshalOutputString(m_pc, pnErrorByteCount, puErrorPtr);
    m_pc = nullptr;  // the host's now
  }

 private:
  char* m_pc = nullptr;
};

}  // namespace

// --- JavaScript host ---

void jsgoParseParams(const char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
  parseParams(pcConnectParams, ppcError, puLog, nullptr);
}

void jsgoCreateConnection(unsigned long long uLog, const char* pcVersionNumber, const char* pcConnectParams,
                          char** ppcError, unsigned long long* puConnHandle) {
  JsTrace t(uLog, "jsgoCreateConnection");
  goCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
}

void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  JsTrace t(uLog, "jsgoCloseConnection");
  goCloseConnection(uLog, uConnHandle, ppcError);
}

void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
  JsTrace t(uLog, "jsgoPingConnection");
  goPingConnection(uLog, uConnHandle, pnStatus);
}

void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  JsTrace t(uLog, "jsgoCancelRequest");
  goCancelRequest(uLog, uConnHandle, ppcError);
}

void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle, const char* pcRequestText,
                    unsigned long long uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                    unsigned long long* puRowsHandle) {
  JsTrace t(uLog, "jsgoCreateRows");
  createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle, false);
}

void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                        unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) {
  JsTrace t(uLog, "jsgoResultMetaData");
  goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount, ppcColumnMetaData);
}

void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  int* pnColumnValuesByteCount, void** ppcColumnValues) {
  JsTrace t(uLog, "jsgoFetchRow");
  goFetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail) {
  JsTrace t(uLog, "jsgoNextResult");
  goNextResult(uLog, uRowsHandle, ppcError, pcAvail);
}

void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
  JsTrace t(uLog, "jsgoCloseRows");
  goCloseRows(uLog, uRowsHandle, ppcError);
}

void jsgoFreePointer(unsigned long long uLog, void* p) {
  JsTrace t(uLog, "jsgoFreePointer");
  goFreePointer(uLog, p);
}

// --- R ---

void rgoGetRandomBytes(const unsigned long long* puLog, const int* pnRandomByteCount, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, void** ppcRandom) {
  const unsigned long long uLog = valueAt(puLog);
  const int nCount = pnRandomByteCount ? *pnRandomByteCount : 0;
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoGetRandomBytes nRandomByteCount=%v", nCount) : "",
               "< leave rgoGetRandomBytes");
  RError err;
  goGetRandomBytes(uLog, nCount, err.location(), ppcRandom);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                    unsigned long long* puErrorPtr, int* pnCombinedByteCount, unsigned long long* puCombinedPtr) {
  RError err;
  char* pcCombined = nullptr;
  goCombineJSON(textAt(ppcConnectParams), textAt(ppcConnectArgs), err.location(), &pcCombined);
  err.marshal(pnErrorByteCount, puErrorPtr);
  marshalOutputString(pcCombined, pnCombinedByteCount, puCombinedPtr);
}

void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                    unsigned long long* puLog, int* pnImmediate) {
  RError err;
  parseParams(textAt(ppcConnectParams), err.location(), puLog, pnImmediate);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoCreateConnection(const unsigned long long* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                         int* pnErrorByteCount, unsigned long long* puErrorPtr, unsigned long long* puConnHandle) {
  const unsigned long long uLog = valueAt(puLog);
  const BindingLog log{uLog};
  TraceScope t(log, "> enter rgoCreateConnection", "< leave rgoCreateConnection");
  RError err;
  goCreateConnection(uLog, textAt(ppcVersionNumber), textAt(ppcConnectParams), err.location(), puConnHandle);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoCloseConnection(const unsigned long long* puLog, const unsigned long long* puConnHandle,
                        int* pnErrorByteCount, unsigned long long* puErrorPtr) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uConnHandle = valueAt(puConnHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoCloseConnection uConnHandle=%v", uConnHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoCloseConnection uConnHandle=%v", uConnHandle) : "");
  RError err;
  goCloseConnection(uLog, uConnHandle, err.location());
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoPingConnection(const unsigned long long* puLog, const unsigned long long* puConnHandle, int* pnStatus) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uConnHandle = valueAt(puConnHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoPingConnection uConnHandle=%v", uConnHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoPingConnection uConnHandle=%v", uConnHandle) : "");
  goPingConnection(uLog, uConnHandle, pnStatus);
}

void rgoCreateRows(const unsigned long long* puLog, const unsigned long long* puConnHandle, char** ppcRequestText,
                   const unsigned long long* puBindValuesByteCount, const void* pcBindValues, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, unsigned long long* puRowsHandle) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uConnHandle = valueAt(puConnHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoCreateRows uConnHandle=%v", uConnHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoCreateRows uConnHandle=%v", uConnHandle) : "");
  RError err;
  createRows(uLog, uConnHandle, textAt(ppcRequestText), valueAt(puBindValuesByteCount), pcBindValues, err.location(),
             puRowsHandle, true);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoResultMetaData(const unsigned long long* puLog, const unsigned long long* puRowsHandle,
                       int* pnErrorByteCount, unsigned long long* puErrorPtr, unsigned long long* puActivityCount,
                       int* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uRowsHandle = valueAt(puRowsHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoResultMetaData uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoResultMetaData uRowsHandle=%v", uRowsHandle) : "");
  RError err;
  goResultMetaData(uLog, uRowsHandle, err.location(), puActivityCount, pnColumnMetaDataByteCount, ppcColumnMetaData);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoResultPOSIXlt(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                      unsigned long long* puErrorPtr, int* pnPOSIXlt) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uRowsHandle = valueAt(puRowsHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoResultPOSIXlt uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoResultPOSIXlt uRowsHandle=%v", uRowsHandle) : "");
  RError err;
  goResultPOSIXlt(uLog, uRowsHandle, err.location(), pnPOSIXlt);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoFetchRows(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr, long long* pnRowCount, const void* pcDesiredRowCount,
                  long long* pnColumnValuesByteCount, void** ppcColumnValues) {
  rgoFetchRowsBody(valueAt(puLog), valueAt(puRowsHandle), pnErrorByteCount, puErrorPtr, pnRowCount,
                   pcDesiredRowCount, pnColumnValuesByteCount, ppcColumnValues);
}

void rgoNextResult(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, char** ppcAvail) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uRowsHandle = valueAt(puRowsHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoNextResult uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoNextResult uRowsHandle=%v", uRowsHandle) : "");
  RError err;
  // The answer goes into the first character of the R text.
  goNextResult(uLog, uRowsHandle, err.location(), (ppcAvail && *ppcAvail) ? *ppcAvail : nullptr);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoCloseRows(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uRowsHandle = valueAt(puRowsHandle);
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Sprintf("> enter rgoCloseRows uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Sprintf("< leave rgoCloseRows uRowsHandle=%v", uRowsHandle) : "");
  RError err;
  goCloseRows(uLog, uRowsHandle, err.location());
  err.marshal(pnErrorByteCount, puErrorPtr);
}

namespace {

// Copies what the library handed out to the host's own memory, then frees
// the library's copy.
void copyAndFree(const char* pszName, const unsigned long long* puLog, const int* pnByteCount,
                 const unsigned long long* puSourcePtr, void* pDest) {
  const unsigned long long uLog = valueAt(puLog);
  const int nByteCount = pnByteCount ? *pnByteCount : 0;
  void* pSource = reinterpret_cast<void*>(static_cast<uintptr_t>(valueAt(puSourcePtr)));
  const BindingLog log{uLog};
  TraceScope t(log,
               log.trace() ? plat::Sprintf("> enter %v pSource=%p nByteCount=%v", pszName, pSource, nByteCount) : "",
               log.trace() ? plat::Sprintf("< leave %v", pszName) : "");
  if (pSource && pDest && nByteCount > 0) std::memcpy(pDest, pSource, size_t(nByteCount));
  std::free(pSource);
}

}  // namespace

void rgoFreeCharPointer(const unsigned long long* puLog, const int* pnByteCount, const unsigned long long* puSourcePtr,
                        void** ppDest) {
  copyAndFree("rgoFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

void rgoFreeRawPointer(const unsigned long long* puLog, const int* pnByteCount, const unsigned long long* puSourcePtr,
                       void* pDest) {
  copyAndFree("rgoFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

}  // namespace corvantasql
