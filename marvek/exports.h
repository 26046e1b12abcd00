/* The exported C functions of libcorvantasql.so: three families over one
   set of operations. The general family (go...) and the JavaScript-host
   family (jsgo...) take values; the R family (rgo...) takes every argument
   by pointer and hands texts out as a byte count (with the terminating
   zero) and an address. Every function returns nothing and reports through
   its out-parameters: a failure is a new text stored through the error
   location (null means success), which the host frees with goFreePointer
   or jsgoFreePointer (the R family copies and frees with
   rgoFreeCharPointer); the ping functions set 1 or 0; the free functions
   report nothing. Buffers handed out come from the C heap and belong to
   the host. The first argument of most functions is the log mask of the
   library's MARVEK lines (1 TRACE, 2 DEBUG, 8 TIMING). */
#ifndef CORVANTASQL_EXPORTS_H
#define CORVANTASQL_EXPORTS_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Marks the functions as exported even where the library is built with hidden visibility as the
   default; with other compilers the macro is empty and adds nothing. */
#define CVT_API __attribute__((visibility("default")))
#else
#define CVT_API
#endif

/* General family */
CVT_API void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount, char** ppcError, void** ppcRandom);
/* The body reads both input texts as const; the combined text is a new buffer, so the host frees
   it as it would an error text. */
CVT_API void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined);
/* The log mask is a result here, not an argument: the host passes the value it gets to the later
   calls. */
CVT_API void goParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog);
/* Blocks through connect and logon. The handle is stored only on success, so a failed call leaves
   *puConnHandle as it was. The version text is kept for the whole process and goes into every
   later error text, even when this call fails. */
CVT_API void goCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams,
                                char** ppcError, unsigned long long* puConnHandle);
/* Takes the handle out of the table first, so a second close of it reports an invalid handle. Rows
   still open are closed before the session, then the pool. All waits share one deadline: with an
   Abort reply time of 10 seconds, they end 10 seconds after the start, and the wait for the
   session's lock at 11. A call still holding the session then finishes the close as it returns,
   and the host gets an error text saying so. */
CVT_API void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError);
/* The status is 0 from the start and becomes 1 only after a successful ping, so a dead handle, a
   connection being closed and a failed ping look alike. A cancel does not end a ping. */
CVT_API void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus);
/* Gives the handle a fresh context before ending the old one, so requests made afterwards are not
   cancelled and the connection stays usable. The call may block while rows of the old context
   close, bounded by one Abort reply time from its start. */
CVT_API void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError);
/* The rows handle belongs to its connection: closing the connection ends it too. */
CVT_API void goCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                          unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                          unsigned long long* puRowsHandle);
CVT_API void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                              unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                              void** ppcColumnMetaData);
CVT_API void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                             int* pnPOSIXlt);
/* Hands out one row per call, where the R family fetches several. */
CVT_API void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                        int* pnColumnValuesByteCount, void** ppcColumnValues);
CVT_API void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail);
/* Rows left open are closed by goCloseConnection, after which their handles are dead. */
CVT_API void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError);
CVT_API void goFreePointer(unsigned long long uLog, void* p);

/* JavaScript-host family */
CVT_API void jsgoParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog);
/* Runs the general function between TRACE lines of its own, so the same rules for handles and
   errors hold. */
CVT_API void jsgoCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams,
                                  char** ppcError, unsigned long long* puConnHandle);
CVT_API void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError);
CVT_API void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus);
CVT_API void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError);
CVT_API void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                            unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                            unsigned long long* puRowsHandle);
CVT_API void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                                unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                                void** ppcColumnMetaData);
CVT_API void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                          int* pnColumnValuesByteCount, void** ppcColumnValues);
CVT_API void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail);
CVT_API void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError);
CVT_API void jsgoFreePointer(unsigned long long uLog, void* p);

/* R family */
CVT_API void rgoGetRandomBytes(unsigned long long* puLog, int* pnRandomByteCount, int* pnErrorByteCount,
                               unsigned long long* puErrorPtr, void** ppcRandom);
/* Both the error and the combined text come back as a count and an address, each to be released
   separately. */
CVT_API void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                            unsigned long long* puErrorPtr, int* pnCombinedByteCount,
                            unsigned long long* puCombinedPtr);
CVT_API void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                            unsigned long long* puLog, int* pnImmediate);
CVT_API void rgoCreateConnection(unsigned long long* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                                 int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                 unsigned long long* puConnHandle);
/* A null handle pointer reads as handle 0. */
CVT_API void rgoCloseConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnErrorByteCount,
                                unsigned long long* puErrorPtr);
CVT_API void rgoPingConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnStatus);
/* Bind values are read as a little-endian stream, and pcBindValues is the buffer itself, with no
   extra pointer level. */
CVT_API void rgoCreateRows(unsigned long long* puLog, unsigned long long* puConnHandle, char** ppcRequestText,
                           unsigned long long* puBindValuesByteCount, void* pcBindValues, int* pnErrorByteCount,
                           unsigned long long* puErrorPtr, unsigned long long* puRowsHandle);
CVT_API void rgoResultMetaData(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                               unsigned long long* puErrorPtr, unsigned long long* puActivityCount,
                               int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
CVT_API void rgoResultPOSIXlt(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                              unsigned long long* puErrorPtr, int* pnPOSIXlt);
/* The counts are 64-bit because one call returns several rows, whose bytes together may pass the
   2,147,483,647 an int holds. */
CVT_API void rgoFetchRows(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                          unsigned long long* puErrorPtr, long long* pnRowCount, void* pcDesiredRowCount,
                          long long* pnColumnValuesByteCount, void** ppcColumnValues);
CVT_API void rgoNextResult(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                           unsigned long long* puErrorPtr, char** ppcAvail);
CVT_API void rgoCloseRows(unsigned long long* puLog, unsigned long long* puRowsHandle, int* pnErrorByteCount,
                          unsigned long long* puErrorPtr);
/* The count includes the terminating zero, so "abc" needs 4 bytes at the destination. The source
   address is dead afterwards and must not be passed again. */
CVT_API void rgoFreeCharPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr,
                                void** ppDest);
CVT_API void rgoFreeRawPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr,
                               void* pDest);

#ifdef __cplusplus
}
#endif

#endif /* CORVANTASQL_EXPORTS_H */
