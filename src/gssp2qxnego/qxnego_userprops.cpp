// The user properties of a QXNEGO context: once the negotiation has
// completed, the selected candidate's own records with QXNEGO's policy
// flag, and in every state an attributes record and the negotiation log as
// a record of its own (id 20), so that a failed logon can still show how
// the negotiation went. Records are in the machine's byte order.
#include <cstdlib>
#include <cstring>

#include "gssp2qxnego/qxnego_internal.h"
#include "gssp2qxnego/qxnego_log.h"
#include "qvel/qvel_userprops.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_userprops.h"

namespace {

// The longest log text whose record lengths fit 16 bits; a longer log is
// cut there (its first records, which list every candidate, are kept).
constexpr std::size_t kMaxLogText = 0xffffu - 10u;

using qxnego_int::asCtx;

// Going through memcpy lets a record start at any offset, since a plain 16-bit load could be
// misaligned.
std::uint16_t loadU16(const unsigned char* p) {
  std::uint16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}
void storeU16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Counts 6 octets of header (id, record length, text length), the text and at least one zero
// octet, rounded up to a multiple of 4. A text of 5 gives 15 & ~3 = 12; a text of 6 gives 16, and
// an empty one still takes 8.
std::size_t logRecordLength(std::size_t textLength) { return (textLength + 7 + 3) & ~std::size_t{3}; }

}  // namespace

// Stamps the policy flag into the caller's pProps in place, then builds one new buffer: those
// records, an attributes record if none was found, and the log record last. The caller owns the
// result and keeps pProps and pNeglog.
OM_uint32 QXNEGO_INT_FillQxnegoInfo(OM_uint32* pMinorStatus, qxgss_buffer_t pProps, std::uint32_t IsPolicyApplied,
                                    const qxgss_buffer_desc* pNeglog, qxgss_buffer_t pNewprops) {
  if (pNewprops == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_INVALID_INPUT);
  const std::size_t propsLength = pProps != nullptr && pProps->value != nullptr ? pProps->length : 0;
  std::size_t logLength = pNeglog != nullptr && pNeglog->value != nullptr ? pNeglog->length : 0;
  // Success with nothing to report leaves pNewprops untouched, so the caller must pass it in
  // already empty.
  if (propsLength == 0 && IsPolicyApplied == 0 && logLength == 0) {
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  // At the limit of 65525 the record length is 65535 & ~3 = 65532, which still fits its 16-bit
  // field. Without the cut the stored length would wrap.
  if (logLength > kMaxLogText) logLength = kMaxLogText;

  // The candidate's attributes records carry QXNEGO's policy flag.
  bool fHasAttributes = false;
  auto* pRecords = propsLength != 0 ? static_cast<unsigned char*>(pProps->value) : nullptr;
  // The condition keeps a whole header inside the buffer before id and length are read.
  for (std::size_t at = 0; at + QVEL_RECORD_HEADER_SIZE <= propsLength;) {
    const std::uint16_t id = loadU16(pRecords + at);
    const std::uint16_t length = loadU16(pRecords + at + 2);
    // A zero length would keep the loop on the same record for ever, and one beyond the remaining
    // octets would lead outside the buffer. The walk ends there, but the copy below still takes
    // all propsLength octets.
    if (length == 0 || length > propsLength - at) break;
    if (id == QXGSS_UP_ATTRIBUTES && length >= QVEL_ATTRIBUTES_RECORD_SIZE) {
      storeU16(pRecords + at + offsetof(qxgss_data_attributes_t, qxgss_AttributesLength), 2);
      pRecords[at + offsetof(qxgss_data_attributes_t, qxgss_MechPolicyApplied)] =
          static_cast<unsigned char>(IsPolicyApplied);
      fHasAttributes = true;
    }
    at += length;
  }

  const std::size_t logRecord = logRecordLength(logLength);
  // Must match what is written below octet for octet: the constant counted here has to equal the
  // sizeof that advances the offset, or the log record would not end at the buffer's end.
  const std::size_t total = propsLength + (fHasAttributes ? 0 : QVEL_ATTRIBUTES_RECORD_SIZE) + logRecord;
  // The zero fill supplies the terminator and padding after the log text, which are never written
  // explicitly.
  auto* pOut = static_cast<unsigned char*>(std::calloc(1, total));
  if (pOut == nullptr) {
    pNewprops->length = 0;
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);
  }
  std::size_t at = 0;
  if (propsLength != 0) std::memcpy(pOut, pRecords, propsLength);
  at += propsLength;
  if (!fHasAttributes) {
    qxgss_data_attributes_t attributes{};
    attributes.qxgss_DataId = QXGSS_UP_ATTRIBUTES;
    attributes.qxgss_Length = QVEL_ATTRIBUTES_RECORD_SIZE;
    attributes.qxgss_AttributesLength = 2;
    attributes.qxgss_MechPolicyApplied = static_cast<std::uint8_t>(IsPolicyApplied);
    std::memcpy(pOut + at, &attributes, sizeof attributes);
    at += sizeof attributes;
  }
  storeU16(pOut + at, QXGSS_UP_QXNEGOLOG);
  storeU16(pOut + at + 2, static_cast<std::uint16_t>(logRecord));
  // The text length is exact, while the record length before it includes header, terminator and
  // padding: for a text of 5 they are 5 and 12.
  storeU16(pOut + at + 4, static_cast<std::uint16_t>(logLength));
  if (logLength != 0) std::memcpy(pOut + at + 6, pNeglog->value, logLength);
  pNewprops->value = pOut;
  pNewprops->length = total;
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Gathers the selected mechanism's records and the log, then merges them with
// QXNEGO_INT_FillQxnegoInfo. Until the negotiation is completed the records stay empty and the
// policy flag is reported as 0, whatever the context holds.
OM_uint32 QXNEGO_INT_FillUserProperties(OM_uint32* pMinorStatus, QxnegoSecCtxDescStruct* pQxnegoSecCtx,
                                        qxgss_buffer_t pUserProps) {
  if (pQxnegoSecCtx == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_INPUT);
  }
  if (pUserProps == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_MEMORY_ACCESS);
  }
  NegContext_desc& c = pQxnegoSecCtx->NegCtx;
  qxgss_buffer_desc records{0, nullptr};
  std::uint32_t policy = 0;
  OM_uint32 minor = 0;
  if (c.NegState == NEG_STATE_COMPLETED) {
    // The two indexes address different arrays: the first the global mechanism table, the second
    // this context's candidate list. Both are -1 until selection, so each is checked before use.
    if (c.SelectedMechInfoIndex < 0 || c.SelectedMechInfoIndex >= MechCount || c.SelectedMechListIndex < 0 ||
        static_cast<std::uint32_t>(c.SelectedMechListIndex) >= c.NegMechList.Count) {
      return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
    }
    policy = c.IsPolicyApplied;
    const qxgss_ftn_table_struct* t = pMechInfo[c.SelectedMechInfoIndex].pMechFtnTable;
    // A mechanism without this function is no error; its records just stay empty and an attributes
    // record is added later.
    if (t != nullptr && t->ftn_gssp_inquire_properties_for_user != nullptr) {
      OM_uint32 major = t->ftn_gssp_inquire_properties_for_user(
          &minor, c.NegMechList.pNegMech[c.SelectedMechListIndex].pMechContext, &records);
      if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
    }
  }
  qxgss_buffer_desc log{0, nullptr};
  OM_uint32 major = QXNEGO_INT_GetNegLog(&minor, &c, 0, &log);
  if (major != GSS_S_COMPLETE) {
    // The mechanism's records are already held here, so this early return has to release them.
    gssp_release_secure_buffer(nullptr, &records);
    return qxnego_result(pMinorStatus, major, minor);
  }
  major = QXNEGO_INT_FillQxnegoInfo(&minor, &records, policy, &log, pUserProps);
  gssp_release_secure_buffer(nullptr, &records);
  gssp_release_buffer(nullptr, &log);
  return qxnego_result(pMinorStatus, major, minor);
}

// Builds the properties on demand and caches them in the context only once the negotiation is
// completed. From then on each call answers from the cache, so later changes to the log or the
// policy flag no longer show.
OM_uint32 QXNEGO_inquire_properties_for_user(OM_uint32* minor_status, qxgss_ctx_id_t context_handle,
                                             qxgss_buffer_t user_properties) {
  if (context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QXNEGO_E_MEMORY_ACCESS);
  }
  if (user_properties == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_MEMORY_ACCESS);
  }
  QxnegoSecCtxDescStruct* p = asCtx(context_handle);
  OM_uint32 minor = 0;
  // A null value is the sign that nothing has been cached yet.
  if (p->UserProperties.value == nullptr) {
    qxgss_buffer_desc built{0, nullptr};
    OM_uint32 major = QXNEGO_INT_FillUserProperties(&minor, p, &built);
    if (major != GSS_S_COMPLETE) {
      user_properties->length = 0;
      user_properties->value = nullptr;
      return qxnego_result(minor_status, major, minor);
    }
    // The new buffer goes straight to the caller, who then owns it. Caching it here would freeze
    // an unfinished log for later calls.
    if (p->NegCtx.NegState != NEG_STATE_COMPLETED) {
      // Still negotiating (or failed): every call shows the log as it is now.
      *user_properties = built;
      return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
    }
    p->UserProperties = built;
  }
  // The cached buffer stays with the context, so the caller is given a duplicate rather than the
  // cached pointer itself.
  OM_uint32 major = gssp_duplicate_buffer(&minor, &p->UserProperties, user_properties);
  if (major != GSS_S_COMPLETE) {
    user_properties->length = 0;
    user_properties->value = nullptr;
    return qxnego_result(minor_status, major, minor);
  }
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
