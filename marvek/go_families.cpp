// The R forms of the operations, over the general bodies.
#include <cstdlib>
#include <cstring>

#include "marvek/go_api.h"
#include "marvek/host_memory.h"
#include "marvek/marvek_log.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Adapts calls whose scalars and texts arrive by address to the general bodies, which take plain
// values. Inputs go through valueAt and textAt, so a null pointer reads as 0 or as no text. Errors
// leave as a byte count and a numeric address: RError owns the text until marshal passes it on,
// and onHandle joins that with tracing for functions that work on one handle. The host then sends
// count and address back to rgoFreeCharPointer or rgoFreeRawPointer, where copyAndFree fills the
// host's memory and releases the library's copy.
unsigned long long valueAt(const unsigned long long* pu) { return pu ? *pu : 0; }
const char* textAt(char** ppc) { return ppc ? *ppc : nullptr; }

// An error location of the R form's own, handed out with
// marshalOutputString; a text not handed out (an exception on the way) is
// freed.
class RError {
 public:
  RError() = default;
  // Releases with std::free, so a body must store a malloc'd text here; on null it does nothing.
  ~RError() { std::free(m_pc); }
  RError(const RError&) = delete;
  RError& operator=(const RError&) = delete;
  char** location() { return &m_pc; }
  void marshal(int* pnErrorByteCount, unsigned long long* puErrorPtr) {
    marshalOutputString(m_pc, pnErrorByteCount, puErrorPtr);
    if (puErrorPtr) m_pc = nullptr;  // the host's now; a text with nowhere to go is freed
  }

 private:
  char* m_pc = nullptr;
};

// An R function on one handle: its enter and leave lines name the handle,
// and the general body runs under an error location of the R form's own,
// whose text goes out through pnErrorByteCount and puErrorPtr (null for a
// function without them). The lines carry the R function's own source line.
template <typename F>
void onHandle(std::string_view sName, std::string_view sHandleName, const unsigned long long* puLog,
              const unsigned long long* puHandle, int* pnErrorByteCount, unsigned long long* puErrorPtr, F&& fnBody,
              const plat::SourceLocation& loc = plat::SourceLocation::current()) {
  const unsigned long long uLog = valueAt(puLog);
  const unsigned long long uHandle = valueAt(puHandle);
  const BindingLog log{uLog};
  // Both texts are formatted up front, and only with TRACE lines on. loc has to be passed along:
  // it was taken as a default argument at the caller, while one taken here would name this line.
  TraceScope t(log, log.trace() ? plat::Logf("> enter %v %v=%v", sName, sHandleName, uHandle) : "",
               log.trace() ? plat::Logf("< leave %v %v=%v", sName, sHandleName, uHandle) : "", loc);
  RError err;
  fnBody(uLog, uHandle, err.location());
  err.marshal(pnErrorByteCount, puErrorPtr);
}

}  // namespace

// --- R ---

void rgoGetRandomBytes(const unsigned long long* puLog, const int* pnRandomByteCount, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, void** ppcRandom) {
  const unsigned long long uLog = valueAt(puLog);
  // A null count becomes 0, which goGetRandomBytes accepts and answers with a one-byte allocation;
  // -1 comes back as its error text.
  const int nCount = pnRandomByteCount ? *pnRandomByteCount : 0;
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter rgoGetRandomBytes nRandomByteCount=%v", nCount) : "",
               "< leave rgoGetRandomBytes");
  RError err;
  goGetRandomBytes(uLog, nCount, err.location(), ppcRandom);
  err.marshal(pnErrorByteCount, puErrorPtr);
}

void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                    unsigned long long* puErrorPtr, int* pnCombinedByteCount, unsigned long long* puCombinedPtr) {
  RError err;
  char* pcCombined = nullptr;
  // On failure goCombineJSON leaves pcCombined null, so the error pair carries the text and the
  // combined pair goes out as 0 and 0.
  goCombineJSON(textAt(ppcConnectParams), textAt(ppcConnectArgs), err.location(), &pcCombined);
  err.marshal(pnErrorByteCount, puErrorPtr);
  marshalOutputString(pcCombined, pnCombinedByteCount, puCombinedPtr);
}

// Takes no log value, since this call is what yields it: puLog is an output here. On a parse error
// puLog and pnImmediate keep what the host had in them.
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
  onHandle("rgoCloseConnection", "uConnHandle", puLog, puConnHandle, pnErrorByteCount, puErrorPtr,
           [&](unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
             goCloseConnection(uLog, uConnHandle, ppcError);
           });
}

void rgoPingConnection(const unsigned long long* puLog, const unsigned long long* puConnHandle, int* pnStatus) {
  // The ping reports through its status only.
  onHandle("rgoPingConnection", "uConnHandle", puLog, puConnHandle, nullptr, nullptr,
           [&](unsigned long long uLog, unsigned long long uConnHandle, char**) {
             goPingConnection(uLog, uConnHandle, pnStatus);
           });
}

void rgoCreateRows(const unsigned long long* puLog, const unsigned long long* puConnHandle, char** ppcRequestText,
                   const unsigned long long* puBindValuesByteCount, const void* pcBindValues, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, unsigned long long* puRowsHandle) {
  onHandle("rgoCreateRows", "uConnHandle", puLog, puConnHandle, pnErrorByteCount, puErrorPtr,
           [&](unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
             // The final true has the bind stream read as little-endian. The body stores the new
             // handle in puRowsHandle before the request runs, so a handle there is no sign of
             // success; the error pair decides.
             createRows(uLog, uConnHandle, textAt(ppcRequestText), valueAt(puBindValuesByteCount), pcBindValues,
                        ppcError, puRowsHandle, true);
           });
}

void rgoResultMetaData(const unsigned long long* puLog, const unsigned long long* puRowsHandle,
                       int* pnErrorByteCount, unsigned long long* puErrorPtr, unsigned long long* puActivityCount,
                       int* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  onHandle("rgoResultMetaData", "uRowsHandle", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
           [&](unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
             // The activity count is written before the column types are read, so it may be set
             // although the call ends in an error.
             goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount,
                              ppcColumnMetaData);
           });
}

void rgoResultPOSIXlt(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                      unsigned long long* puErrorPtr, int* pnPOSIXlt) {
  onHandle("rgoResultPOSIXlt", "uRowsHandle", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
           [&](unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
             goResultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt);
           });
}

void rgoFetchRows(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr, long long* pnRowCount, const void* pcDesiredRowCount,
                  long long* pnColumnValuesByteCount, void** ppcColumnValues) {
  // Bypasses onHandle because this body traces and marshals errors itself. The desired row count
  // goes through as raw bytes for the body to decode; if it is 0, the body returns before writing
  // any output, the error pair included.
  rgoFetchRowsBody(valueAt(puLog), valueAt(puRowsHandle), pnErrorByteCount, puErrorPtr, pnRowCount,
                   pcDesiredRowCount, pnColumnValuesByteCount, ppcColumnValues);
}

void rgoNextResult(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, char** ppcAvail) {
  // The answer goes into the first character of the R text.
  char* pcAvail = (ppcAvail && *ppcAvail) ? *ppcAvail : nullptr;
  // pcAvail points into the host's own text, which therefore needs at least one character to
  // overwrite. 'Y' or 'N' is written only on success; with an error the old character stays.
  onHandle("rgoNextResult", "uRowsHandle", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
           [&](unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
             goNextResult(uLog, uRowsHandle, ppcError, pcAvail);
           });
}

void rgoCloseRows(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr) {
  onHandle("rgoCloseRows", "uRowsHandle", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
           [&](unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
             // Once the body has taken the handle out of its table, a failing close does not put
             // it back, so closing again answers with a dead-handle error.
             goCloseRows(uLog, uRowsHandle, ppcError);
           });
}

namespace {

// Copies what the library handed out to the host's own memory, then frees
// the library's copy.
void copyAndFree(const char* pszName, const unsigned long long* puLog, const int* pnByteCount,
                 const unsigned long long* puSourcePtr, void* pDest) {
  const unsigned long long uLog = valueAt(puLog);
  const int nByteCount = pnByteCount ? *pnByteCount : 0;
  // The address travels as a 64-bit number and becomes a pointer again here; a null puSourcePtr or
  // a zero address gives a null source, which the copy below skips.
  void* pSource = reinterpret_cast<void*>(static_cast<uintptr_t>(valueAt(puSourcePtr)));
  const BindingLog log{uLog};
  TraceScope t(log,
               log.trace() ? plat::Logf("> enter %v pSource=%p nByteCount=%v", pszName, pSource, nByteCount) : "",
               log.trace() ? plat::Logf("< leave %v", pszName) : "");
  // The host must have sized the destination beforehand: with nByteCount 12 exactly 12 bytes are
  // written and no terminator is added. A null destination or a count of 0 or less skips the copy,
  // but the source is still released.
  if (pSource && pDest && nByteCount > 0) std::memcpy(pDest, pSource, size_t(nByteCount));
  // Comes after the copy and ends the life of the address: the host may pass each one only once.
  freeHostMemory(pSource);
}

}  // namespace

void rgoFreeCharPointer(const unsigned long long* puLog, const int* pnByteCount, const unsigned long long* puSourcePtr,
                        void** ppDest) {
  // R hands a character vector as an array of char pointers, so the destination is the text of its
  // first element.
  copyAndFree("rgoFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

void rgoFreeRawPointer(const unsigned long long* puLog, const int* pnByteCount, const unsigned long long* puSourcePtr,
                       void* pDest) {
  copyAndFree("rgoFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

}  // namespace corvantasql
