// QXNEGO's minor codes and their texts, the translation of qvel statuses
// and the status display slot.
#include <cstring>

#include "gssp2qxnego/qxnego.h"
#include "qvel/qvel_mech_common.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_handles.h"

namespace {

// The texts as the gateway's operators know them, trailing blanks included.
const QvelMechMessage kMessages[] = {
    {QXNEGO_S_SUCCESS, "Successful"},
    {QXNEGO_S_CONTINUE_NEEDED, "Continue needed. Application needs to call this API again with a new input token."},
    {QXNEGO_W_NOT_QXNEGO_STATUS, "The status code passed doesn't belong to QXNEGO mechanism."},
    {qxnego_minor(1010), "The requested API function has not been implemented."},
    {qxnego_minor(1011), "QXNEGO internal failure."},
    {qxnego_minor(1012), "The QXNEGO security mechanism encountered a bad mechanism OID."},
    {qxnego_minor(1013), "The QXNEGO security mechanism does not support the NameType requested."},
    {qxnego_minor(1014), "The input is NULL or invalid"},
    {qxnego_minor(1015), "Memory could not be accessed."},
    {qxnego_minor(1016), "QXNEGO malloc failed."},
    {qxnego_minor(1017), "QXNEGO calloc failed."},
    {qxnego_minor(1018), "qxgss buffer descriptor (qxgss_buffer_desc) passed to the API is NULL."},
    {qxnego_minor(1020), "QXNEGO credentials not found."},
    {qxnego_minor(1021), "Bad Cred Usage value."},
    {qxnego_minor(1022), "A name is required but was passed as NULL."},
    {qxnego_minor(1023), "Invalid QXNEGO context passed."},
    {qxnego_minor(1024), "Invalid QXNEGO Negotiation Context passed."},
    {qxnego_minor(1025), "The security context was used before it was ready."},
    {qxnego_minor(1026), "Input token passed to wrap/unwrap or get_mic/verify_mic is NULL."},
    {qxnego_minor(1030), "The QXNEGO security mechanism could not find any mechanisms available for negotiation."},
    {qxnego_minor(1031), "Unable to initialize the list of available negotiated mechanisms."},
    {qxnego_minor(1032), "The list of mechanisms available for negotiation is empty."},
    {qxnego_minor(1033), "Unable to make a copy of the list of available negotiated mechanisms."},
    {qxnego_minor(1034), "Unable to obtain the Negotiation Log."},
    {qxnego_minor(1035), "The NegMech token type is not recognized."},
    {qxnego_minor(1036), "An INIT Token can only be generated as the first Client token.  "},
    {qxnego_minor(1037), "QXNEGO fails because the state to be changed to is invalid."},
    {qxnego_minor(1038), "Invalid reason for the state change."},
    {qxnego_minor(1039), "The NegState value is invalid."},
    {qxnego_minor(1040), "The QXNEGO security mechanism does not support the NegState indicated."},
    {qxnego_minor(1041), "Error occurred when neg state is shown completed but no mechanism was selected."},
    {qxnego_minor(1042), "Error when trying to decode the mechanism OID of the selected mechanism."},
    {qxnego_minor(1043), "Selected mechanism from context token not found."},
    {qxnego_minor(1044), "Error while trying to access an unavailable mechanism."},
    {qxnego_minor(1050), "There were no mechanisms found for encoding the context token."},
    {qxnego_minor(1051), "Unable to decode NegMech ASN.1 sequence."},
    {qxnego_minor(1052), "The Authentication ID was not supplied."},
    {qxnego_minor(1053), "The QXNEGO security mechanism was not able to decode an initial token."},
    {qxnego_minor(1054), "The QXNEGO security mechanism was not able to decode a response token."},
    {qxnego_minor(1060), "Syntax error in the user's principal name (mechdata)."},
    {qxnego_minor(1061), "Message header-trailer is not proper."},
    {qxnego_minor(1062), "Error during MIC calculation"},
    {qxnego_minor(1063), "The user's principal name contains multiple authcid properties."},
    {qxnego_minor(1064), "The user's principal name contains multiple user properties."},
    {qxnego_minor(1065), "The user's principal name contains multiple profile properties."},
    {qxnego_minor(1066), "The user's principal name contains an unknown property."},
    {qxnego_minor(1067), "Service requested by API is not supported"},
    {qxnego_minor(1068), "Invalid request is made after context is established."},
    {qxnego_minor(1069), "Invalid name encoding."},
};

}  // namespace

// Looks the code up in kMessages. QXNEGO_display_status takes the answer "?" to mean that the code
// has no text, so no real message may consist of just that.
const char* qxnegoerrtostr(OM_uint32 errcode) { return qvel_mech_message_text(kMessages, errcode); }

// Turns a status of the qvel layer into one of this mechanism's minor codes, which qxnegoerrtostr
// can then put into words.
OM_uint32 QXNEGO_INT_mapper_func(std::int32_t qvel_minor_status) {
  switch (qvel_minor_status) {
    case 0: return QXNEGO_S_SUCCESS;
    case 1: return QXNEGO_E_MALLOC;
    case 2: return QXNEGO_E_NULL_TOKEN;
    case 3: return QXNEGO_E_HEADER;
    case 4: return QXNEGO_E_NULL_BUFFER;
    case 5: return QXNEGO_E_MIC;
    case 6: return QXNEGO_E_MEMORY_ACCESS;
    case 7: return QXNEGO_E_INVALID_INPUT;
    case 8: return QXNEGO_E_SYNTAX;
    case 9: return QXNEGO_E_MULTIPLE_AUTHCID;
    // The numbering jumps from 9 to 14 here; 10 to 13 have no case and take the default branch.
    case 14: return QXNEGO_E_MULTIPLE_USER;
    case 15: return QXNEGO_E_MULTIPLE_PROFILE;
    case 16: return QXNEGO_E_UNKNOWN_PROPERTY;
    // A status without a counterpart keeps its bits: 12 stays 12, and -1 becomes 0xffffffff.
    // Callers can therefore receive values that are not QXNEGO codes.
    default: return static_cast<OM_uint32>(qvel_minor_status);
  }
}
// The pointer is itself constant, so it stays bound to the function above for the life of the
// program.
OM_uint32 (*const QXNEGO_INT_mapper)(std::int32_t) = QXNEGO_INT_mapper_func;

// Checks run from the mechanism to the kind of status, then to the code and last to the output
// buffer. The first one that fails decides the result, and the text is copied only when all have
// passed.
OM_uint32 QXNEGO_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type,
                                qxgss_OID mech_type, OM_uint32* message_context, qxgss_buffer_t status_string) {
  if (mech_type == nullptr) return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE,
                                                 QXNEGO_S_SUCCESS);
  qxgss_OID pOid = nullptr;
  OM_uint32 minor = 0;
  // The registry's own minor code is passed on here, since without the OID there is nothing to
  // compare mech_type with.
  if (gssp_mechstr_to_oid(&minor, "QXNEGO", &pOid) != GSS_S_COMPLETE) {
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  // The given OID must begin with QXNEGO's: a longer one with that prefix
  // is accepted, a shorter one is not.
  if (mech_type->length < pOid->length ||
      (pOid->length != 0 && (mech_type->elements == nullptr ||
                             std::memcmp(mech_type->elements, pOid->elements, pOid->length) != 0))) {
    return qxnego_result(minor_status, GSS_S_BAD_MECH, QXNEGO_E_BAD_MECH_OID);
  }
  // Only mechanism codes are explained here; a request for the text of a major status ends with
  // GSS_S_BAD_STATUS.
  if (status_type != GSS_C_MECH_CODE) return qxnego_result(minor_status, GSS_S_BAD_STATUS, QXNEGO_E_BAD_MECH_OID);
  // The mask keeps bits 24 to 27 and bit 29, and ignores bits 28, 30 and 31. So 0x230003f2 and
  // 0xe30003f2 both reduce to 0x23000000 and go on, while 0x250003f2 reduces to 0x25000000 and is
  // refused. Passing this test does not yet mean that a text exists.
  if ((status_value & 0x2f000000u) != 0x23000000u) {
    return qxnego_result(minor_status, GSS_S_BAD_STATUS, QXNEGO_W_NOT_QXNEGO_STATUS);
  }
  // Tested after the code, so a caller with a foreign status learns that first, even when the
  // buffer is missing as well.
  if (status_string == nullptr) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_NULL_BUFFER);
  const char* psz = qxnegoerrtostr(status_value);
  // A code of the right family that the table does not list gets the same answer as a foreign one.
  if (std::strcmp(psz, "?") == 0) return qxnego_result(minor_status, GSS_S_BAD_STATUS, QXNEGO_W_NOT_QXNEGO_STATUS);
  // The caller gets a copy and not a pointer into the constant table, so it can release the buffer
  // like any other.
  if (!qvel_mech_copy_text(psz, status_string)) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_MALLOC);
  // Zero tells a GSS-API caller that no further message follows for this status, which ends its
  // display loop. The value is written only on success.
  if (message_context != nullptr) *message_context = 0;
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
