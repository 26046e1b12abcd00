// Status texts and the mapping of qvel statuses of the Kerberos bridge,
// and its QOP names (the system library has one QOP only).
#include <cstdint>

#include "gssp2gss/gssp2gss.h"
#include "qxgss/gsspqopnames.h"
#include "qxgss/qxgssdisplay.h"

namespace {

// The position is the key: the text at index i belongs to number 700 + i, so the 70 texts cover
// 700 to 769. Inserting or removing a line in the middle would shift the meaning of all later
// numbers; new texts belong at the end. The allocation text stands twice on purpose of that rule,
// for 711 and 712.
const char* const kTexts[] = {
    "Successful.",
    "Failure in GSSP2GSS mechanism operation.",
    "Successful and continuing for the server response.",
    "Error while passing an invalid handle.",
    "Error while checking an input or output token.",
    "Error while checking a buffer.",
    "Error while checking an input parameter.",
    "Error while checking a buffer pointer.",
    "Error while GSSP2GSS context passed as NULL.",
    "Error while memory could not be accessed.",
    "Error while checking the status type.",
    "Error while failing to allocate memory.",
    "Error while failing to allocate memory.",
    "Error while an API is not fully implemented.",
    "Error while inquiring credential.",
    "Error while inquiring the security context.",
    "Error while deleting security context.",
    "Error while acquiring the security context time.",
    "Error while acquiring the wrap size limit.",
    "Error while tring to do wrap.",
    "Error while tring to do unwrap.",
    "Error while tring to do get mic.",
    "Error while tring to do verify mic.",
    "Error while inquiring properties for user.",
    "Error while converting an expiry time to a relative time.",
    "Error while generating the secret key.",
    "Error while generating the ALG context.",
    "Error while geting the ALG QOP from the mech OID.",
    "Error while encrypting the secret key.",
    "Error while decrypting the secret key.",
    "Message header/trailer is not proper.",
    "Failed to send confirmation message to a client.",
    "Failed to the client whose version is prior to 12.0.",
    "qxgss_inquire_properties_for_user failed for the KRB5 mechanism.",
    "qxgss_inquire_properties_for_user requires a property buffer.",
    "Failed retrieving authorization information for user.",
    "Error while decrypting the Logdata.",
    "Syntax error in the user's principal name (mechdata).",
    "The user's principal name contains multiple authcid properties.",
    "The user's principal name contains multiple password properties.",
    "The user's principal name contains multiple realm properties.",
    "The user's principal name contains multiple authzid properties.",
    "The user's principal name contains multiple mech properties.",
    "The user's principal name contains multiple user properties.",
    "The user's principal name contains multiple profile properties.",
    "The user's principal name contains an unknown property.",
    "The user's GUID could not be read from the directory.",
    "The user's GUID could not be transformed into an AuditTrailId.",
    "A profile property must be included in the user's principal name (mechdata).",
    "A user property must be included in the user's principal name (mechdata).",
    "The user is not authorized to use the requested profile.",
    "The user is not authorized to assume the specified Corvanta user's identity.",
    "The directory user is not authorized to access the database.",
    "The user properties buffer is too small.",
    "Invalid credential input name type.",
    "Invalid SPN input name type.",
    "Non-ASCII character appeared in the input name.",
    "QXGSS config file: System FQDN is missing.",
    "QXGSS config file: Canonicalization is missing.",
    "Error while encrypting the Logdata.",
    "Error while getting a third party credential.",
    "Server does not have logdata capabilities.",
    "An argument was not valid.",
    "Invalid name encoding.",
    "The OID passed is neither SSPI or GSS.",
    "Invalid request is made after context is established.",
    "Service requested by API is not supported",
    "Error in the acquired cache entry.",
    "The credential is not imported.",
    "The encrypted service password uses a non-FIPS compliant algorithm.",
};
// The number of the first text, before gssp2gss_minor turns it into a minor status. It has to
// agree with the numbers in kMap.
constexpr unsigned kFirst = 700;
// Taken from the array itself, so the search in gssperrtostr follows when a text is added.
constexpr unsigned kCount = sizeof kTexts / sizeof kTexts[0];

// Indexed by the qvel status, 0 to 24; the entries are text numbers. Status 1 gives 712, an
// allocation failure, and status 8 gives 737, the syntax error in the principal name. The order is
// not monotonic near the end: status 19 gives 752 while status 20 gives 748, so entries cannot be
// computed from the status.
const std::uint16_t kMap[25] = {700, 712, 704, 730, 705, 721, 709, 706, 737, 738, 739, 740, 741,
                                742, 743, 744, 745, 746, 747, 752, 748, 750, 749, 751, 753};

}  // namespace

// Each candidate number is encoded and compared with the given minor, so the encoding need not be
// undone. A minor outside the table gives "?", so the result is never null. It is a static string
// that must not be freed.
const char* gssperrtostr(OM_uint32 minor) {
  for (unsigned i = 0; i < kCount; ++i)
    if (gssp2gss_minor(kFirst + i) == minor) return kTexts[i];
  return "?";
}

OM_uint32 GSSP2GSS_INT_mapper_func(std::int32_t status) {
  // The bounds guard the array access and must change together with the size of kMap. A status
  // outside them is passed through as its unsigned value, without the bridge's encoding: -1
  // becomes 0xffffffff, for which the caller finds no mapping here.
  if (status < 0 || status > 24) return static_cast<OM_uint32>(status);
  return gssp2gss_minor(kMap[status]);
}
// The name transforms hand this pointer to the qvel validator and parser, which is how a qvel
// status becomes a bridge minor that gssperrtostr can put into words.
qvel_status_mapper_f GSSP2GSS_INT_mapper = GSSP2GSS_INT_mapper_func;

OM_uint32 gssp2gss_display_status(OM_uint32* pMinor, OM_uint32 value, int type, qxgss_OID mech, OM_uint32* pMsgCtx,
                                  qxgss_buffer_t pText) {
  // The shared helper gets both sources of text: the system library's own display function and the
  // bridge's text for the value. The bridge's text is looked up first whatever the type is, so it
  // may be "?" for a value that is not one of the bridge's codes.
  return gssp_dual_mech_display_status(pMinor, value, type, mech, pMsgCtx, pText,
                                       Gssp2gssFtnTable.ftn_gssp_display_status, "krb5:", gssperrtostr(value));
}

OM_uint32 gssp2gss_qop_string_to_int(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pText, qxgss_qop_t* pQop) {
  // The shared helper for mechanisms without named QOPs does the work. On an error its major and
  // minor go back unchanged.
  OM_uint32 major = gssp_qop_string_to_int_None(pMinor, mech, pText, pQop);
  if (GSS_ERROR(major)) return major;
  // On success the helper's minor is replaced by the bridge's success code, and the major by a
  // plain GSS_S_COMPLETE.
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp2gss_qop_int_to_string(OM_uint32* pMinor, qxgss_OID mech, qxgss_qop_t qop, qxgss_buffer_t pText) {
  // The counterpart of gssp2gss_qop_string_to_int, with the same treatment of the status: the
  // helper's errors pass through, and success is reported in the bridge's own codes.
  OM_uint32 major = gssp_qop_int_to_string_None(pMinor, mech, qop, pText);
  if (GSS_ERROR(major)) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return GSS_S_COMPLETE;
}
