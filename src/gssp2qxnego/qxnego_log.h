// The negotiation log: one record per negotiation event of a context, kept
// in the context and rendered as text for the client's user properties.
// Log failures leave the log unchanged; the engine never looks at them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gssp2qxnego/qxnego_types.h"

inline constexpr std::uint32_t QXNEGO_LOG_INITIAL_RECORDS = 64;
inline constexpr std::uint32_t QXNEGO_LOG_GROWTH = 16;
inline constexpr std::size_t QXNEGO_LOG_BLOCK_SIZE = 4096;

// Empties pNegLog and gives it room for 64 zeroed records, BaseTime now
// (1016 and major 0xd0000 when out of memory).
OM_uint32 QXNEGO_INT_InitNegLog(OM_uint32* pMinorStatus, NegLog_desc* pNegLog);
// Releases every record's texts and the records; the log is left empty.
void QXNEGO_INT_ReleaseNegLog(NegLog_desc* pNegLog);
// Wall-clock milliseconds: seconds * 1000 + microseconds / 1000.
std::uint64_t QXNEGO_INT_NowMs();

// Appends a record with the context's state and, when given, the
// candidate's; text and candidate are each optional.
OM_uint32 QXNEGO_INT_NegLogEntry(OM_uint32* pMinorStatus, const char* pszLogString,
                                 const NegMechEntry_desc* pNegMechEntry, NegContext_desc* pNegContext);

// The whole log as text in a new heap buffer owned by the caller, with no
// terminating zero. LogLevel has no effect.
OM_uint32 QXNEGO_INT_GetNegLog(OM_uint32* pMinorStatus, NegContext_desc* pNegContext, std::uint32_t LogLevel,
                               qxgss_buffer_t pNegLogBuf);

// One text block each (at most 4,096 bytes, malloc'ed, no terminating
// zero counted in the length; the block does carry one after the text).
OM_uint32 QXNEGO_INT_NegLogBanner(OM_uint32* pMinorStatus, std::uint32_t LogLevel, char** ppszLogBanner,
                                  std::size_t* pcbLogBanner);
OM_uint32 QXNEGO_INT_FormatOneNegLogRecord(OM_uint32* pMinorStatus, const NegLogRecord_t* pLogRecord,
                                           std::int32_t RecordNum, std::uint32_t LogLevel, char** ppszLogRecord,
                                           std::size_t* pcbLogRecord);

// The banner from a given host name and date text (either may be null:
// its line is left out); what QXNEGO_INT_NegLogBanner writes with the
// system's. Writes at most cbRoom - 1 characters and a terminating zero
// into pszOut and returns the text's length.
std::size_t QXNEGO_INT_FormatNegLogBanner(const char* pszHostName, const char* pszDate, char* pszOut,
                                          std::size_t cbRoom);
