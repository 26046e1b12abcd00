/*
 * Turns status words into readable text in a heap buffer that the caller then owns.
 * gssp_display_status empties the output and takes one of two routes: a major status is put
 * together from fixed phrases, a minor status is formatted as an errno or copied from the message
 * table of its facility. gssp_dual_mech_display_status takes neither route: it joins a message its
 * caller has already looked up with the text a system callback supplies. The functions share no
 * changing state and need no order of calls.
 */
#include "qxgss/qxgssdisplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qxgss/qxgss_messages.h"
#include "qxgss/gssp_helpers.h"

namespace {

// Indexed by the routine error number in bits 23-16, so the order must follow the GSS_S_
// constants: GSS_S_FAILURE is 13 << 16 and finds "Failure" at index 13.
const char* const RoutineErrorMsgs[20] = {
    "No Routine error", "Bad mechanism",   "Bad name",         "Bad name type",        "Bad bindings",
    "Bad status",       "Bad MIC",         "No credential",    "No context",           "Defective token",
    "Defective credential", "Credentials expired", "Context expired", "Failure",        "Bad QOP",
    "Unauthorized",     "Unavailable",     "Duplicate element", "Name not MN",         "Continue"};
const char* const CallingErrorMsgs[4] = {"No calling error", "Inaccessible read", "Inaccessible write",
                                         "Bad structure"};
const char* const SupplementaryInfoMsgs[5] = {"/Continue needed", "/Duplicate token", "/Old token",
                                              "/Unsequenced token", "/Gap token"};

// The longest text is "Undefined routine error/Undefined calling error/Continue needed", 23 + 1 +
// 23 + 16 = 63 characters and the terminator. Longer phrases would be cut by append without an
// error.
constexpr size_t kMajorTextSize = 81;
// The masked errno has at most seven digits (8388607), so the text needs 13 + 7 + 10 characters
// and a terminator, 31 bytes.
constexpr size_t kSystemTextSize = 46;

using gssp_help::finish;

// Appends to a zero-terminated text held in a buffer of `size` bytes,
// cutting what does not fit.
void append(char* pText, size_t size, const char* pszMore) {
  const size_t used = std::strlen(pText);
  if (used + 1 >= size) return;
  std::snprintf(pText + used, size - used, "%s", pszMore);
}

OM_uint32 displayMajor(OM_uint32* pMinorStatus, OM_uint32 status, qxgss_buffer_t pOut) {
  auto* pText = static_cast<char*>(std::calloc(kMajorTextSize, 1));
  if (!pText) return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  const OM_uint32 routine = (status >> 16) & 0xffu;
  // For 0x020d0000 the routine number is 13 and the calling error 2, giving "Failure/Inaccessible
  // write". "Success" appears only when both are zero, so 0x00000001 becomes "Success/Continue
  // needed".
  const bool bCalling = status >= 0x01000000u;
  bool bRoutineText = false;
  if (routine > 19) {
    append(pText, kMajorTextSize, "Undefined routine error");
    bRoutineText = true;
  } else if (routine >= 1) {
    append(pText, kMajorTextSize, RoutineErrorMsgs[routine]);
    bRoutineText = true;
  } else if (!bCalling) {
    append(pText, kMajorTextSize, "Success");
  }
  if (bCalling) {
    if (bRoutineText) append(pText, kMajorTextSize, "/");
    append(pText, kMajorTextSize,
           status > 0x03FFFFFFu ? "Undefined calling error" : CallingErrorMsgs[status >> 24]);
  }
  if (status & 1u) append(pText, kMajorTextSize, SupplementaryInfoMsgs[0]);
  pOut->value = pText;
  pOut->length = std::strlen(pText);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 displayMinor(OM_uint32* pMinorStatus, OM_uint32 status, qxgss_buffer_t pOut) {
  if (!qxgss_is_library_status(status)) return finish(pMinorStatus, QXGSS_MINOR_NOT_UNIX_STATUS, GSS_S_BAD_STATUS);
  // This test comes before the choice by facility because a system error such as 0x2080000c has
  // facility 0 and would be looked up in the loader's table.
  if (qxgss_is_system_error(status)) {
    auto* pText = static_cast<char*>(std::calloc(kSystemTextSize, 1));
    if (!pText) return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
    std::snprintf(pText, kSystemTextSize, "System Error %d (errno).\n", static_cast<int>(status & 0x007fffffu));
    pOut->value = pText;
    pOut->length = std::strlen(pText);
    return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
  }
  const unsigned facility = qxgss_facility(status);
  const char* pszText = nullptr;
  if (facility == 0)
    pszText = loadqxgsserrtostr(status);
  else if (facility == 1)
    pszText = qxgsserrtostr(status);
  else if (facility == 4)
    pszText = algerrtostr(status);
  else
    return finish(pMinorStatus, QXGSS_MINOR_BAD_STATUS_VALUE, GSS_S_BAD_STATUS);
  // A code its table does not hold arrives here as "?" and still counts as a success. The constant
  // text is copied because the caller frees what it receives.
  const size_t n = std::strlen(pszText);
  auto* pText = static_cast<char*>(std::malloc(n + 1));
  if (!pText)
    return finish(pMinorStatus, facility == 0 ? QXGSS_MINOR_LOADER_NO_MEMORY : QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  std::memcpy(pText, pszText, n + 1);
  pOut->value = pText;
  pOut->length = n;
  return finish(pMinorStatus, facility == 0 ? QXGSS_MINOR_LOADER_SUCCESS : QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

// Uses free, so a text from the system callback must come from malloc or its kin. A buffer that is
// already null may be released again.
void release(qxgss_buffer_t p) {
  std::free(p->value);
  p->value = nullptr;
  p->length = 0;
}

// Whether the system's text says no more than that it does not know the
// code: it matches one of those answers over its own length.
bool saysUnknown(const qxgss_buffer_desc& b) {
  const char* p = static_cast<const char*>(b.value);
  const size_t n = p ? strnlen(p, b.length) : 0;
  // The comparison runs over the text's own length, so a null or empty text and a beginning such
  // as "Unknown" count as unknown too. "Unknown code 5" is longer than each answer and is kept.
  for (const char* pszUnknown : {"Unknown Code", "Unknown code", "?"})
    if (n <= std::strlen(pszUnknown) && std::memcmp(p ? p : "", pszUnknown, n) == 0) return true;
  return false;
}

}  // namespace

OM_uint32 gssp_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                              OM_uint32* pMessageContext, qxgss_buffer_t pStatusString) {
  if (!pStatusString) return finish(pMinorStatus, QXGSS_MINOR_BAD_DISPLAY_BUFFER, GSS_S_CALL_INACCESSIBLE_WRITE);
  pStatusString->length = 0;
  pStatusString->value = nullptr;
  const OM_uint32 major = StatusType == GSS_C_GSS_CODE ? displayMajor(pMinorStatus, StatusValue, pStatusString)
                                                       : displayMinor(pMinorStatus, StatusValue, pStatusString);
  // Zero tells the caller that no further message follows; the whole text is delivered in one
  // call. After a failure the context keeps its value.
  if (major == GSS_S_COMPLETE && pMessageContext) *pMessageContext = 0;
  return major;
}

OM_uint32 gssp_dual_mech_display_status(OM_uint32* pMinorStatus, OM_uint32 statusValue, int statusType,
                                        qxgss_OID mechType, OM_uint32* pMsgCtx, qxgss_buffer_t pMsg,
                                        pf_gssp_system_display_status chosen_mech_display_status,
                                        const char* intermediate_msg, const char* mech_msg) {
  if (!pMsg || !intermediate_msg || !mech_msg)
    return finish(pMinorStatus, QXGSS_MINOR_BAD_ARGUMENT, GSS_S_CALL_INACCESSIBLE_WRITE);
  pMsg->length = 0;
  pMsg->value = nullptr;
  if (chosen_mech_display_status) {
    // A failing callback may have left a text behind, so failure and an unknown answer both end in
    // release; from here on a null value means there is no system text.
    if (chosen_mech_display_status(pMinorStatus, statusValue, statusType, mechType, pMsgCtx, pMsg) != 0 ||
        saysUnknown(*pMsg))
      release(pMsg);
  }
  const bool bSystemText = pMsg->value != nullptr;
  // "?" is what the message tables return for a code they do not hold. The system's text, if there
  // is one, then goes to the caller as it is, buffer included.
  if (std::strcmp(mech_msg, "?") == 0) {
    if (bSystemText) return finish(pMinorStatus, 0, GSS_S_COMPLETE);
    return finish(pMinorStatus, QXGSS_MINOR_DISPLAY_FAILED, GSS_S_BAD_STATUS);
  }
  std::string text = mech_msg;
  if (bSystemText) {
    const char* p = static_cast<const char*>(pMsg->value);
    text += intermediate_msg;
    // The callback's length may count a terminator; strnlen stops before it, so no zero byte lands
    // inside the joined text.
    text.append(p, strnlen(p, pMsg->length));
  }
  auto* pJoined = static_cast<char*>(std::malloc(text.size() + 1));
  if (!pJoined) {
    release(pMsg);
    return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  }
  std::memcpy(pJoined, text.c_str(), text.size() + 1);
  // The system's text is already copied into the joined one, so its buffer is freed before the
  // pointer is overwritten; otherwise it would leak.
  release(pMsg);
  pMsg->value = pJoined;
  // This length counts the closing zero, while displayMajor and displayMinor leave it out.
  pMsg->length = text.size() + 1;
  return finish(pMinorStatus, 0, GSS_S_COMPLETE);
}
