// The negotiation log of a QXNEGO context and its text form. Records are
// built aside and added only once complete, so a failure never leaves a
// half-filled record behind. Text blocks are cut at the last line that
// fits; they never fail for lack of room.
#include "gssp2qxnego/qxnego_log.h"

#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/gssp_helpers.h"

namespace {

// Logged when a caller gives neither a text nor a mechanism entry, so that the call still leaves a
// record.
constexpr const char* kNoInformation = "QXNEGO_INT_NegLogEntry: ***WARNING*** No information provided for logging.";
constexpr const char* kNoRecords = "\nNo records found in Negotiation Log.\n\n";
constexpr const char* kTitle = "\nQXNEGO Negotiation Log\n\n";
constexpr const char* kPackage = "KovaGSS";
constexpr const char* kVersion = "17.20.00.05";
constexpr std::size_t kHostNameRoom = 260;
// Characters without the terminating zero; the array that oidText fills is one byte larger.
constexpr std::size_t kOidTextMax = 127;

// These tables are indexed directly by the numeric state or reason, so their order must follow
// those values. Slot 0 only fills the gap, as the lookups start at 1.
constexpr const char* kMechStateNames[] = {"Invalid", "Available", "Selected", "Rejected"};
constexpr const char* kMechReasonNames[] = {"Invalid",
                                            "Available",
                                            "GSSAPI Error",
                                            "Not Available at Client",
                                            "Not Available at Server",
                                            "Due to Policy",
                                            "Due to Rank",
                                            "Single Sign-On Required",
                                            "Authentication ID not Available",
                                            "Authorization Required"};
constexpr const char* kNegStateNames[] = {"Invalid", "Completed", "Incomplete", "Reject", "Request MIC"};

using gssp_help::result;

// Frees the three heap blocks a record owns and then resets it, so no dangling pointer stays
// behind in the slot.
void releaseRecord(NegLogRecord_t& r) {
  std::free(r.MechOid.elements);
  gssp_release_buffer(nullptr, &r.GssMinorStatusText);
  std::free(r.pszLogString);
  r = NegLogRecord_t{};
}

// Null when memory runs out. The copy is released with free, as releaseRecord does.
char* copyText(const char* psz) {
  std::size_t n = std::strlen(psz) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, psz, n);
  return p;
}

// A block of text of fixed room. A line is appended only whole and only
// when it is shorter than the room left (room for the terminating zero);
// the first line that does not fit closes the block.
class Block {
 public:
  // The block borrows p, which must have cbRoom bytes and outlive it. With any room at all the
  // text is a valid empty string from the start.
  Block(char* p, std::size_t cbRoom) : m_p(p), m_cbRoom(cbRoom) {
    if (m_cbRoom) m_p[0] = 0;
  }
  // Appends a whole line; false (and the block closed) when it does not fit.
  bool line(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
    // Once closed, even a shorter line is refused; otherwise the text could continue after a gap.
    if (m_fClosed) return false;
    std::va_list args;
    va_start(args, pszFormat);
    std::size_t cbLeft = m_cbRoom - m_cb;
    int n = std::vsnprintf(m_p + m_cb, cbLeft, pszFormat, args);
    va_end(args);
    // vsnprintf returns the length the whole line needs, without the zero, hence the strict
    // comparison: with 10 bytes left a line of 9 characters fits and one of 10 does not.
    if (n >= 0 && static_cast<std::size_t>(n) < cbLeft) {
      m_cb += static_cast<std::size_t>(n);
      return true;
    }
    // vsnprintf has already written the start of the line that did not fit; the zero at the old
    // end takes it off again.
    m_p[m_cb] = 0;
    m_fClosed = true;
    return false;
  }
  // Appends a line, keeping the part that fits (room left less one byte)
  // when it does not; false (and the block closed) when it was cut.
  bool lineOrCut(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
    if (m_fClosed) return false;
    std::va_list args;
    va_start(args, pszFormat);
    std::size_t cbLeft = m_cbRoom - m_cb;
    int n = std::vsnprintf(m_p + m_cb, cbLeft, pszFormat, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < cbLeft) {
      m_cb += static_cast<std::size_t>(n);
      return true;
    }
    // The cut text fills the room up to the last byte, which holds the zero: a room of 100 ends
    // with a length of 99.
    m_cb = m_cbRoom - 1;
    m_p[m_cb] = 0;
    m_fClosed = true;
    return false;
  }
  std::size_t length() const { return m_cb; }

 private:
  char* m_p;
  std::size_t m_cbRoom;
  // Length without the terminating zero. It stays below m_cbRoom whenever there is room, so the
  // space left is at least one byte.
  std::size_t m_cb = 0;
  // A block without room starts closed, which keeps both append methods from touching m_p or
  // computing m_cbRoom - 1 from zero. The initializer reads m_cbRoom, so it must stay declared
  // after it.
  bool m_fClosed = m_cbRoom == 0;
};

// Null for a value outside first to last, and the caller then prints the number instead. last must
// be a valid index of the table.
const char* nameOr(const char* const* pNames, std::int32_t first, std::int32_t last, std::int32_t value) {
  return value >= first && value <= last ? pNames[value] : nullptr;
}

// The OID's octets as dotted two-digit lower-case hexadecimal, at most 127
// characters.
void oidText(const qxgss_OID_desc& oid, char (&out)[kOidTextMax + 1]) {
  // The octets are shown as stored, not decoded to decimal arcs: 2A 86 48 becomes 2a.86.48.
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(oid.elements);
  std::size_t n = 0;
  // Each octet after the first takes three characters, so 42 octets fill 125. A 43rd adds its dot
  // and high digit to reach 127 and loses its low digit, which is why the room is tested before
  // each digit.
  for (std::uint64_t i = 0; i < oid.length && n < kOidTextMax; ++i) {
    if (i != 0) out[n++] = '.';
    if (n < kOidTextMax) out[n++] = kHex[p[i] >> 4];
    if (n < kOidTextMax) out[n++] = kHex[p[i] & 0xf];
  }
  out[n] = 0;
}

// Every append that fails ends the record at once, so the result is the text up to the last whole
// line and its length. The mechanism lines depend on an OID; the policy, state and time lines are
// written for every record.
std::size_t formatRecord(const NegLogRecord_t& r, std::int32_t recordNum, char* p, std::size_t cbRoom) {
  Block b(p, cbRoom);
  // TokenNum counts from zero and is shown from one: TokenNum 0 prints as call 1.
  if (!b.line(r.IsInitiator ? "Record %d: QXNEGO_init_sec_context call %d\n"
                            : "Record %d: QXNEGO_accept_sec_context call %d\n",
              recordNum, static_cast<int>(r.TokenNum + 1)))
    return b.length();
  if (r.pszLogString && !b.line("   Text:             %s\n", r.pszLogString)) return b.length();
  // A record logged with only a text has an empty OID and skips this whole part.
  if (r.MechOid.length && r.MechOid.elements) {
    char szOid[kOidTextMax + 1];
    oidText(r.MechOid, szOid);
    if (!b.line("   Mechanism OID:    %s\n", szOid)) return b.length();
    char* pszMech = nullptr;
    // The name is optional: if the OID cannot be turned into one, the line is left out and the
    // record goes on.
    if (gssp_oid_to_mechstr(nullptr, &r.MechOid, &pszMech) == GSS_S_COMPLETE && pszMech &&
        !b.line("   Mechanism:        %s\n", pszMech))
      return b.length();
    if (const char* psz = nameOr(kMechStateNames, 1, 3, r.MechState)) {
      if (!b.line("   MechState:        %s\n", psz)) return b.length();
    } else if (!b.line("   MechState:        Invalid MechState (%d)\n", r.MechState)) {
      return b.length();
    }
    if (const char* psz = nameOr(kMechReasonNames, 1, 9, r.MechReason)) {
      if (!b.line("   MechReason:       %s\n", psz)) return b.length();
    } else if (!b.line("   MechReason:       Invalid MechReason (%d)\n", r.MechReason)) {
      return b.length();
    }
    // The GSS statuses are printed only for this reason; with any other the record still holds
    // them, but the text does not show them.
    if (r.MechReason == NEG_MECH_REASON_GSSAPI_ERROR) {
      if (!b.line("   GSS MajorStatus:  %08X\n", r.GssMajorStatus)) return b.length();
      if (!b.line("   GSS MinorStatus:  %08X\n", r.GssMinorStatus)) return b.length();
      const qxgss_buffer_desc& t = r.GssMinorStatusText;
      if (t.length && t.value) {
        // A text longer than a block can never fit; it also must not reach
        // the int of the field width.
        if (t.length >= cbRoom) return b.length();
        int n = static_cast<int>(t.length);
        // The text is a counted buffer that need not end in a zero, so the precision n is what
        // stops the read at its end.
        if (!b.line("   GSS MinorStatusText:  %*.*s\n", n, n, static_cast<const char*>(t.value))) return b.length();
      }
    }
    if (!b.line(r.IsCtxEstablished ? "   IsCtxEstablished: TRUE\n" : "   IsCtxEstablished: FALSE\n")) return b.length();
  }
  if (!b.line(r.IsPolicyApplied ? "   IsPolicyApplied:  TRUE\n" : "   IsPolicyApplied:  FALSE\n")) return b.length();
  if (const char* psz = nameOr(kNegStateNames, 1, 4, r.NegState)) {
    if (!b.line("   NegState:         %s\n", psz)) return b.length();
  } else if (!b.line("   NegState:         Invalid NegState (%d)\n", r.NegState)) {
    return b.length();
  }
  if (const char* psz = nameOr(kNegStateNames, 1, 4, r.NegStateFromPeer)) {
    if (!b.line("   NegStateFromPeer: %s\n", psz)) return b.length();
  } else if (!b.line("   NegStateFromPeer: Invalid NegState (%d)\n", r.NegStateFromPeer)) {
    return b.length();
  }
  if (!b.line("   Elapsed Time:     %ld ms\n", static_cast<long>(r.ElapsedTime))) return b.length();
  b.line("\n");
  return b.length();
}

}  // namespace

// Wall-clock milliseconds, which can jump when the clock is set; 5 s and 250,999 us give 5250.
std::uint64_t QXNEGO_INT_NowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::uint64_t>(tv.tv_sec) * 1000u + static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
}

// Overwrites the descriptor without freeing anything, so it is for a new or already released log.
// If the allocation fails pRecords stays null, which later calls report as QXNEGO_E_1034_NO_LOG.
OM_uint32 QXNEGO_INT_InitNegLog(OM_uint32* pMinorStatus, NegLog_desc* pNegLog) {
  if (!pNegLog) return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1034_NO_LOG);
  *pNegLog = NegLog_desc{};
  auto* p = static_cast<NegLogRecord_t*>(std::calloc(QXNEGO_LOG_INITIAL_RECORDS, sizeof(NegLogRecord_t)));
  if (!p) return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
  pNegLog->pRecords = p;
  pNegLog->MaxCount = QXNEGO_LOG_INITIAL_RECORDS;
  // The zero point for the ElapsedTime of each record.
  pNegLog->BaseTime = QXNEGO_INT_NowMs();
  return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Only the first Count slots own memory. Resetting the descriptor afterwards makes a later
// NegLogEntry fail with QXNEGO_E_1034_NO_LOG instead of writing to freed memory.
void QXNEGO_INT_ReleaseNegLog(NegLog_desc* pNegLog) {
  if (!pNegLog) return;
  if (pNegLog->pRecords)
    for (std::uint32_t i = 0; i < pNegLog->Count && i < pNegLog->MaxCount; ++i) releaseRecord(pNegLog->pRecords[i]);
  std::free(pNegLog->pRecords);
  *pNegLog = NegLog_desc{};
}

// Takes a snapshot of the context and, if given, of one mechanism entry. OID and texts are copied,
// so later changes to the entry do not alter the log. Room is made first, then the record is built
// in a local, and only the last step changes Count.
OM_uint32 QXNEGO_INT_NegLogEntry(OM_uint32* pMinorStatus, const char* pszLogString,
                                 const NegMechEntry_desc* pNegMechEntry, NegContext_desc* pNegContext) {
  if (!pNegContext)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  NegLog_desc& log = pNegContext->NegLog;
  if (!log.pRecords) return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1034_NO_LOG);

  if (log.Count >= log.MaxCount) {
    // A log that cannot grow drops the record.
    if (log.MaxCount > std::numeric_limits<std::uint32_t>::max() - QXNEGO_LOG_GROWTH)
      return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
    // With MaxCount 64 and a block for just 64 records, nMax is 80 and the block grows to 128; the
    // next steps to 96, 112 and 128 then need no realloc.
    std::uint32_t nMax = log.MaxCount + QXNEGO_LOG_GROWTH;
    // The log counts records 16 at a time, but its block grows in doubling
    // steps: a token naming thousands of mechanisms logs twice as many
    // records, and reallocating every 16 of them would be quadratic.
    if (malloc_usable_size(log.pRecords) < static_cast<std::size_t>(nMax) * sizeof(NegLogRecord_t)) {
      // Doubling alone would be too little while MaxCount is below the growth step, so nMax is the
      // lower limit.
      std::size_t nRoom = std::max<std::size_t>(nMax, std::size_t{2} * log.MaxCount);
      void* pGrown = std::realloc(log.pRecords, nRoom * sizeof(NegLogRecord_t));
      // A failed realloc leaves the old block alone, and neither pRecords nor MaxCount has
      // changed, so the existing records stay usable.
      if (!pGrown) return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
      log.pRecords = static_cast<NegLogRecord_t*>(pGrown);
    }
    // Clears only the slots that now start to count. realloc does not zero memory, so any spare
    // room beyond nMax stays uninitialised until a later step reaches it.
    std::memset(static_cast<void*>(log.pRecords + log.MaxCount), 0, QXNEGO_LOG_GROWTH * sizeof(NegLogRecord_t));
    log.MaxCount = nMax;
  }

  NegLogRecord_t r{};
  r.IsInitiator = pNegContext->IsInitiator;
  r.TokenNum = pNegContext->TokenNum;
  r.IsPolicyApplied = pNegContext->IsPolicyApplied;
  r.NegState = pNegContext->NegState;
  r.NegStateFromPeer = pNegContext->NegStateFromPeer;
  std::uint64_t now = QXNEGO_INT_NowMs();
  // A clock set back reads as no time passed, not as centuries.
  r.ElapsedTime = now > log.BaseTime ? now - log.BaseTime : 0;

  // A given text is kept even next to an entry. An entry alone needs none, and only a call with
  // neither gets the warning.
  const char* pszText = pszLogString ? pszLogString : (pNegMechEntry ? nullptr : kNoInformation);
  if (pszText) {
    r.pszLogString = copyText(pszText);
    if (!r.pszLogString) return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
  }
  if (pNegMechEntry) {
    const NegMechEntry_desc& e = *pNegMechEntry;
    // formatRecord recognises a mechanism record by its OID, so an entry without one is refused.
    // The text may already be copied by now, hence the release on this and the following failure
    // paths.
    if (!e.pMechOid || !e.pMechOid->length || !e.pMechOid->elements) {
      releaseRecord(r);
      return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1012_LOG_NO_OID);
    }
    r.MechOid.elements = std::malloc(e.pMechOid->length);
    if (!r.MechOid.elements) {
      releaseRecord(r);
      return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
    }
    std::memcpy(r.MechOid.elements, e.pMechOid->elements, e.pMechOid->length);
    // Set only after the allocation succeeded, so a record never claims a length without octets.
    r.MechOid.length = e.pMechOid->length;
    r.MechState = e.MechState;
    r.MechReason = e.MechReason;
    r.GssMajorStatus = e.GssMajorStatus;
    r.GssMinorStatus = e.GssMinorStatus;
    OM_uint32 minor = 0;
    OM_uint32 major = gssp_duplicate_buffer(&minor, &e.GssMinorStatusText, &r.GssMinorStatusText);
    if (major != GSS_S_COMPLETE) {
      releaseRecord(r);
      return result(pMinorStatus, major, minor);
    }
    r.MechIndex = e.MechIndex;
    r.IsCtxEstablished = e.IsCtxEstablished;
  }
  // A plain structure copy that hands the heap blocks of r to the log; r must not be released
  // after this line.
  log.pRecords[log.Count++] = r;
  return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

std::size_t QXNEGO_INT_FormatNegLogBanner(const char* pszHostName, const char* pszDate, char* pszOut,
                                          std::size_t cbRoom) {
  // Without room there is not even space for the terminating zero, so nothing is written. The
  // returned length never counts that zero.
  if (!pszOut || cbRoom == 0) return 0;
  Block b(pszOut, cbRoom);
  if (!b.lineOrCut("%s\n", kTitle) || !b.lineOrCut("Package: %s\n", kPackage) ||
      !b.lineOrCut("Version: %s\n", kVersion))
    return b.length();
  // Host name and date are optional; a null one just drops its line. An overlong host name is cut
  // to fit, and the date line is then not attempted.
  if (pszHostName && !b.lineOrCut("Run on:  %s\n", pszHostName)) return b.length();
  // The text from asctime_r already ends in a newline, so the banner closes with an empty line.
  if (pszDate) b.lineOrCut("Run at:  %s\n", pszDate);
  return b.length();
}

OM_uint32 QXNEGO_INT_NegLogBanner(OM_uint32* pMinorStatus, std::uint32_t /*LogLevel*/, char** ppszLogBanner,
                                  std::size_t* pcbLogBanner) {
  if (!ppszLogBanner || !pcbLogBanner)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  *ppszLogBanner = nullptr;
  *pcbLogBanner = 0;
  // Becomes the caller's block, to be released with free.
  auto* p = static_cast<char*>(std::malloc(QXNEGO_LOG_BLOCK_SIZE));
  if (!p) return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);

  // Failing to get this memory or the host name is not an error; the banner merely lacks the line.
  auto* pszHost = static_cast<char*>(std::malloc(kHostNameRoom));
  const char* pszHostLine = nullptr;
  // A truncated name may come back without a terminating zero, so the last byte is kept out of the
  // call and set by hand.
  if (pszHost && gethostname(pszHost, kHostNameRoom - 1) == 0) {
    pszHost[kHostNameRoom - 1] = 0;
    pszHostLine = pszHost;
  }
  // asctime_r needs at least 26 bytes.
  char szDate[32];
  const char* pszDateLine = nullptr;
  std::time_t now = std::time(nullptr);
  std::tm tmNow{};
  if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &tmNow) && asctime_r(&tmNow, szDate))
    pszDateLine = szDate;
  *pcbLogBanner = QXNEGO_INT_FormatNegLogBanner(pszHostLine, pszDateLine, p, QXNEGO_LOG_BLOCK_SIZE);
  // pszHostLine points into this block, so it can go only after the banner has been formatted.
  std::free(pszHost);
  *ppszLogBanner = p;
  return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_INT_FormatOneNegLogRecord(OM_uint32* pMinorStatus, const NegLogRecord_t* pLogRecord,
                                           std::int32_t RecordNum, std::uint32_t /*LogLevel*/, char** ppszLogRecord,
                                           std::size_t* pcbLogRecord) {
  if (ppszLogRecord) *ppszLogRecord = nullptr;
  if (pcbLogRecord) *pcbLogRecord = 0;
  // Without both outputs there is nowhere to put the text, and the call succeeds without doing
  // anything.
  if (!ppszLogRecord || !pcbLogRecord) return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  auto* p = static_cast<char*>(std::malloc(QXNEGO_LOG_BLOCK_SIZE));
  if (!p) return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
  p[0] = 0;
  // A null record still succeeds and gives an empty string of length 0, which the caller has to
  // free like any other block.
  if (pLogRecord) *pcbLogRecord = formatRecord(*pLogRecord, RecordNum, p, QXNEGO_LOG_BLOCK_SIZE);
  *ppszLogRecord = p;
  return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Joins the banner and every record into one buffer that passes to the caller. The output is
// emptied first without freeing an old value, and it is filled only at the end, so a failure
// leaves it empty.
OM_uint32 QXNEGO_INT_GetNegLog(OM_uint32* pMinorStatus, NegContext_desc* pNegContext, std::uint32_t LogLevel,
                               qxgss_buffer_t pNegLogBuf) {
  if (!pNegLogBuf) return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1018_NO_OUTPUT);
  *pNegLogBuf = {0, nullptr};
  if (!pNegContext) return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  const NegLog_desc& log = pNegContext->NegLog;
  if (!log.pRecords) return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1034_NO_LOG);

  // One block for the banner and one for each record, so 3 records get 4 blocks. The size is
  // computed in size_t so that adding 1 to Count cannot wrap in 32 bits.
  std::size_t cbRoom = (static_cast<std::size_t>(log.Count) + 1) * QXNEGO_LOG_BLOCK_SIZE;
  auto* pText = static_cast<char*>(std::malloc(cbRoom));
  if (!pText) return result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1016_NO_MEMORY);
  std::size_t cb = 0;
  // Appends one block; every block is shorter than 4,096 bytes, and the
  // banner with the no-records text far shorter, so the room always holds.
  auto append = [&](const char* p, std::size_t n) {
    if (n > cbRoom - cb) n = cbRoom - cb;
    std::memcpy(pText + cb, p, n);
    cb += n;
  };

  char* pBlock = nullptr;
  std::size_t cbBlock = 0;
  OM_uint32 minor = 0;
  OM_uint32 major = QXNEGO_INT_NegLogBanner(&minor, LogLevel, &pBlock, &cbBlock);
  if (major != GSS_S_COMPLETE) {
    std::free(pText);
    return result(pMinorStatus, major, minor);
  }
  // Only the counted characters are copied, not the terminating zero. The finished buffer has none
  // either and must be read by its length.
  append(pBlock, cbBlock);
  std::free(pBlock);
  if (log.Count == 0) append(kNoRecords, std::strlen(kNoRecords));
  for (std::uint32_t i = 0; i < log.Count && i < log.MaxCount; ++i) {
    // Records are numbered from 0. On failure pBlock has been set to null, so only pText is left
    // to free.
    major = QXNEGO_INT_FormatOneNegLogRecord(&minor, &log.pRecords[i], static_cast<std::int32_t>(i), LogLevel, &pBlock,
                                             &cbBlock);
    if (major != GSS_S_COMPLETE) {
      std::free(pText);
      return result(pMinorStatus, major, minor);
    }
    append(pBlock, cbBlock);
    std::free(pBlock);
  }
  // Also keeps realloc below from being called with size 0, which may free the block.
  if (cb == 0) {
    std::free(pText);
    return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  // If shrinking fails the original block is still valid and is returned instead, merely larger
  // than needed.
  void* pShrunk = std::realloc(pText, cb);
  *pNegLogBuf = {cb, pShrunk ? pShrunk : pText};
  return result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
