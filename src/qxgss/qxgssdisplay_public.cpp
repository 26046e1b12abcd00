// The public status-text call and the small pass-through calls: QOP names,
// a mechanism's OID by name, user properties with their encoding, and the
// policy calls this library does not offer.
#include <cstdint>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspqopnames.h"
#include "qxgss/qxgss.h"
#include "qxgss/qxgss_dispatch.h"
#include "qxgss/qxgssdisplay.h"
#include "qxgss/qxgssutil_text.h"

using namespace qxgss_dispatch;

namespace {

// Decide who owns a minor status: bit 29 set with bit 23 clear means a library code. For example,
// 0xe100006c has bit 29 set and bit 23 clear, so it counts as one.
constexpr OM_uint32 kLibraryBit = 1u << 29;
constexpr OM_uint32 kSystemBit = 1u << 23;
constexpr OM_uint32 kMinorBadStatusType = 0xe100006cu;
constexpr OM_uint32 kMinorNullMessageContext = 0xe100006du;
constexpr OM_uint32 kMinorBadTextBuffer = 0xe100006eu;
constexpr OM_uint32 kMinorNoStatusText = 0xe100008fu;

// Takes bits 24 to 27, so 0xe100006c gives 1 and 0xe3000005 gives 3.
OM_uint32 facility(OM_uint32 value) { return (value >> 24) & 0xfu; }

}  // namespace

// Checks the arguments, then sends the status either to the display function of a mechanism or to
// gssp_display_status. Once pText is known to be non-null it is emptied, so the argument errors
// that follow leave no stale text in it.
OM_uint32 qxgss_display_status(OM_uint32* pMinor, OM_uint32 value, int type, qxgss_OID mech, OM_uint32* pContext,
                               qxgss_buffer_t pText) {
  if (pText == nullptr) return status(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, kMinorBadTextBuffer);
  *pText = qxgss_buffer_desc{0, nullptr};
  if (type != GSS_C_GSS_CODE && type != GSS_C_MECH_CODE) return status(pMinor, GSS_S_BAD_STATUS, kMinorBadStatusType);
  if (pContext == nullptr) return status(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, kMinorNullMessageContext);
  const bool fLibraryCode = (value & kLibraryBit) != 0 && (value & kSystemBit) == 0;
  // A major status stays on the local route whatever mech is. A minor status goes by mechanism
  // when one is named, or when it is a library code of a facility other than 1 and 4. With a null
  // mech, 0xe100006c is therefore explained locally and 0xe3000005 is not.
  const bool fMechRoute = type == GSS_C_MECH_CODE &&
                          (mech != nullptr || (fLibraryCode && facility(value) != 1 && facility(value) != 4));
  if (fMechRoute) {
    // The mechanism table is needed on this route alone, so the local route can explain a status
    // even when the library is not initialised.
    if (!ready()) return notReady(pMinor);
    const int index = qxgss_INT_OidToMechIndex(mech);
    if (index < 0) return status(pMinor, GSS_S_BAD_MECH, kMinorNoStatusText);
    const char* pszType = pMechInfo[index].pszInterfaceType;
    const bool fGssLike = pszType != nullptr && (qxgss_INT_qx_strcmp(pszType, "gss") == 0 ||
                                                 qxgss_INT_qx_strcmp(pszType, "negotiate") == 0);
    // The mechanism explains its own codes if its interface type is gss or negotiate; with other
    // types it gets just the library codes of facility 3, such as 0xe3000005.
    if (fGssLike || ((value & kLibraryBit) != 0 && facility(value) == 3)) {
      auto* pSlot = QXGSS_SLOT(index, display_status);
      if (pSlot == nullptr) return emptySlot(pMinor);
      // Passes the OID held in the table, since the caller's mech may be null here.
      return pSlot(pMinor, value, type, &pMechInfo[index].MechOid, pContext, pText);
    }
    return gssp_display_status(pMinor, value, type, pContext, pText);
  }
  OM_uint32 major = gssp_display_status(pMinor, value, type, pContext, pText);
  // Routine and calling errors start at bit 16 of a major status. A value such as 0x50000 goes
  // back unchanged, while one below 0x10000 holds supplementary bits at most and is reported as
  // plain success.
  if (major >= 0x10000u) return major;
  return status(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 qxgss_qop_string_to_int(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pText, qxgss_qop_t* pQop) {
  if (!ready()) return notReady(pMinor);
  return gssp_qop_string_to_int(pMinor, mech, pText, pQop);
}

OM_uint32 qxgss_qop_int_to_string(OM_uint32* pMinor, qxgss_OID mech, qxgss_qop_t qop, qxgss_buffer_t pText) {
  if (!ready()) return notReady(pMinor);
  return gssp_qop_int_to_string(pMinor, mech, qop, pText);
}

OM_uint32 qxgss_inquire_mech_oid(OM_uint32* pMinor, qxgss_buffer_t pName, qxgss_OID* pOid, qxgss_buffer_t pOidText) {
  if (!ready()) return notReady(pMinor);
  // Anything but GSS_S_COMPLETE, informational bits included, is returned with the minor status
  // the helper left.
  OM_uint32 major = gssp_inquire_mech_oid(pMinor, pName, pOid, pOidText);
  if (major != GSS_S_COMPLETE) return major;
  return status(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 qxgss_inquire_properties_for_user_with_encoding(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pOut,
                                                          qxgss_buffer_t pEncoded) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, ctx, QXGSS_STRUCT_CONTEXT, QXGSS_MINOR_BAD_CONTEXT_HANDLE)) return GSS_S_FAILURE;
  if (ctx == nullptr)
    return status(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QXGSS_MINOR_INVALID_ARGUMENT);
  if (pOut == nullptr && pEncoded == nullptr)
    return status(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_NO_USER_PROPS);
  // Set in advance because the successful return at the end does not touch the minor status again.
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(ctx), inquire_properties_for_user);
  if (pSlot == nullptr) return GSS_S_FAILURE;
  // The mechanism writes into a local buffer and a local minor, so the caller's buffer is changed
  // only on success.
  qxgss_buffer_desc local{0, nullptr};
  OM_uint32 minor = 0;
  // Whatever major status the mechanism gives, the caller sees GSS_S_FAILURE with the mechanism's
  // minor.
  if (pSlot(&minor, real(ctx), &local) != GSS_S_COMPLETE) return status(pMinor, GSS_S_FAILURE, minor);
  if (pOut != nullptr) {
    *pOut = local;
  } else {
    // User properties can name the user and carry the mechanism's data.
    OM_uint32 scratch = 0;
    // With no pOut nobody takes over the text, so it is released here; scratch keeps the release
    // from altering the caller's minor status.
    gssp_release_secure_buffer(&scratch, &local);
  }
  return GSS_S_COMPLETE;
}

OM_uint32 qxgss_inquire_policy_for_user(OM_uint32* pMinor, qxgss_policy_set_t, qxgss_buffer_t, qxgss_name_t) {
  return notOffered(pMinor);
}
OM_uint32 qxgss_inquire_qop_for_policy(OM_uint32* pMinor, qxgss_policy_t, qxgss_qop_t*) { return notOffered(pMinor); }
OM_uint32 qxgss_inquire_conf_req_flag_for_policy(OM_uint32* pMinor, qxgss_policy_t, int*) {
  return notOffered(pMinor);
}
OM_uint32 qxgss_inquire_option_for_policy(OM_uint32* pMinor, qxgss_policy_t, OM_uint32, OM_uint32*) {
  return notOffered(pMinor);
}
OM_uint32 qxgss_inquire_status_for_policy(OM_uint32* pMinor, qxgss_policy_t, OM_uint32*) { return notOffered(pMinor); }

extern "C" void AlgRoutines() {}

// From here down the calls do not test ready(), so logging can be set up ahead of initialisation.
OM_uint32 qxgss_register_logging_callback(OM_uint32* pMinor, gssp_logging_callback_t callback, void* pClosure) {
  return gssp_register_logging_callback(pMinor, callback, pClosure);
}
OM_uint32 qxgss_unregister_logging_callback(OM_uint32* pMinor, gssp_logging_callback_t callback) {
  return gssp_unregister_logging_callback(pMinor, callback);
}
OM_uint32 qxgss_set_logging_level(OM_uint32* pMinor, int level) { return gssp_set_logging_level(pMinor, level); }
OM_uint32 qxgss_get_logging_level(OM_uint32* pMinor, int* pLevel) { return gssp_get_logging_level(pMinor, pLevel); }
OM_uint32 qxgss_inquire_elements_for_mech(OM_uint32* pMinor, qxgss_OID mech, void* pContext,
                                          gssp_child_element_callback fCallback) {
  return gssp_inquire_elements_for_mech(pMinor, mech, pContext, fCallback);
}
