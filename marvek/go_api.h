// The bodies of the exported functions, with the exported functions' own
// parameters. The exported C functions (exports.cpp) only wait for the
// start-up and keep every C++ exception on this side of the boundary; the
// JavaScript-host functions are the general ones between TRACE lines of
// their own (exports.cpp), the R forms read their arguments through
// pointers and hand texts out as a byte count and an address.
//
// Every body reports failure by storing a new text through its error
// location (general family) and stores null there on success, as each
// operation's comment says; out-locations may be null and are then skipped.
#pragma once

#include <cstdint>

namespace corvantasql {

// --- Operations without a handle (go_params.cpp) ---

void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount, char** ppcError, void** ppcRandom);
void goCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined);
// The common body of the parse-parameters functions; pnImmediate may be
// null.
void parseParams(const char* pcConnectParams, char** ppcError, unsigned long long* puLog, int* pnImmediate);
void goFreePointer(unsigned long long uLog, void* p);

// --- Connection handles (go_connection.cpp) ---

void goCreateConnection(unsigned long long uLog, const char* pcVersionNumber, const char* pcConnectParams,
                        char** ppcError, unsigned long long* puConnHandle);
void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError);
void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus);
void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError);

// --- Rows handles (go_rows.cpp) ---

void createRows(unsigned long long uLog, unsigned long long uConnHandle, const char* pcRequestText,
                unsigned long long uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                unsigned long long* puRowsHandle, bool bLittleEndian);
void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                      unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, int* pnPOSIXlt);
void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                int* pnColumnValuesByteCount, void** ppcColumnValues);
// The R family's fetch of several rows; its error goes out through
// pnErrorByteCount and puErrorPtr.
void rgoFetchRowsBody(unsigned long long uLog, unsigned long long uRowsHandle, int* pnErrorByteCount,
                      unsigned long long* puErrorPtr, long long* pnRowCount, const void* pcDesiredRowCount,
                      long long* pnColumnValuesByteCount, void** ppcColumnValues);
void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail);
void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError);

// --- The R forms (go_families.cpp): every argument by pointer (a null
// pointer reads as 0 or as no text), texts out as a byte count and an
// address, the little-endian value stream.

void rgoGetRandomBytes(const unsigned long long* puLog, const int* pnRandomByteCount, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, void** ppcRandom);
void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                    unsigned long long* puErrorPtr, int* pnCombinedByteCount, unsigned long long* puCombinedPtr);
void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                    unsigned long long* puLog, int* pnImmediate);
void rgoCreateConnection(const unsigned long long* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                         int* pnErrorByteCount, unsigned long long* puErrorPtr, unsigned long long* puConnHandle);
void rgoCloseConnection(const unsigned long long* puLog, const unsigned long long* puConnHandle,
                        int* pnErrorByteCount, unsigned long long* puErrorPtr);
void rgoPingConnection(const unsigned long long* puLog, const unsigned long long* puConnHandle, int* pnStatus);
void rgoCreateRows(const unsigned long long* puLog, const unsigned long long* puConnHandle, char** ppcRequestText,
                   const unsigned long long* puBindValuesByteCount, const void* pcBindValues, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, unsigned long long* puRowsHandle);
void rgoResultMetaData(const unsigned long long* puLog, const unsigned long long* puRowsHandle,
                       int* pnErrorByteCount, unsigned long long* puErrorPtr, unsigned long long* puActivityCount,
                       int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
void rgoResultPOSIXlt(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                      unsigned long long* puErrorPtr, int* pnPOSIXlt);
void rgoFetchRows(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr, long long* pnRowCount, const void* pcDesiredRowCount,
                  long long* pnColumnValuesByteCount, void** ppcColumnValues);
void rgoNextResult(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                   unsigned long long* puErrorPtr, char** ppcAvail);
void rgoCloseRows(const unsigned long long* puLog, const unsigned long long* puRowsHandle, int* pnErrorByteCount,
                  unsigned long long* puErrorPtr);
void rgoFreeCharPointer(const unsigned long long* puLog, const int* pnByteCount, const unsigned long long* puSourcePtr,
                        void** ppDest);
void rgoFreeRawPointer(const unsigned long long* puLog, const int* pnByteCount, const unsigned long long* puSourcePtr,
                       void* pDest);

}  // namespace corvantasql
