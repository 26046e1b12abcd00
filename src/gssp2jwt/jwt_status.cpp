// JWT's minor codes and their texts, the translation of qvel statuses and
// the status display slot.
#include <cstring>

#include "gssp2jwt/jwt_context.h"
#include "qvel/qvel_mech_common.h"
#include "qxgss/gsspapi_registry.h"

namespace {

// The texts as the gateway's operators know them, spelling and trailing
// blanks included.
const QvelMechMessage kMessages[] = {
    {0x2300044cu, "Successful"},
    {0xe300044du, "This API is not been implemented "},
    {0xe300044eu, "An argument was not valid."},
    {0xe300044fu, "Decryption key file is absent."},
    {0xe3000450u, "Verification key file is absent."},
    {0xe3000451u, "JWT malloc failed."},
    {0xe3000452u, "Empty Client Info Token"},
    {0xe3000453u, "Empty Token Header"},
    {0xe3000454u, "Empty ServerInfoToken"},
    {0xe3000455u, "Empty KeyExchangeParameter"},
    {0xe3000456u, "Empty DHPARAMS structure"},
    {0xe3000457u, "Empty ENCRYPTEDJWT structure"},
    {0xe3000458u, "Memory could not be accessed."},
    {0xe3000459u, "Invalid JWT context passed."},
    {0xe300045au, "The security context was used before it was ready."},
    {0xe300045bu, "The input is NULL or invalid"},
    {0xe300045cu, "Token different from expected one."},
    {0xe300045du, "Message header-trailor is not proper."},
    {0xe300045eu, "JWT credentials not found."},
    {0xe300045fu, "JWT token not found."},
    {0xa3000460u, "The mechanism OID passed to the API is not a JWT OID."},
    {0xa3000461u, "The status code passed doesn't belong to JWT mechanism."},
    {0xe3000462u, "qxgss buffer descriptor (qxgss_buffer_desc) passed to the API is NULL."},
    {0x23000463u, "Continue needed. Application needs to call this API again with a new input token."},
    {0xe3000464u, "Invalid number of QOPs (Quality of Protection) are returned."},
    {0xe3000465u, "JWT internal failure."},
    {0xe3000466u, "JWT encrypted JWT not present in the encoded JWT token."},
    {0xe3000467u, "Invalid key exchange algorithm is passed."},
    {0xe3000468u, "JWT encrypted payload not present ."},
    {0xe3000469u, "Error in setting decryption key."},
    {0xe300046au, "Error in setting verification key."},
    {0xe300046bu, "JWT subject claim in payload is not found ."},
    {0xe300046cu, "JWT token reached before time."},
    {0xe300046du, "JWT Token expired "},
    {0xe300046eu, "Unable to get current time"},
    {0xe300046fu, "The user's principal name contains multiple token properties."},
    {0xe3000470u, "The user's principal name contains an unknown property."},
    {0xe3000471u, "The credential is not imported."},
    {0xe3000472u, "An invalid JWT token is passed"},
    {0xe3000473u, "Failure in creating JWK cache."},
    {0xe3000474u, "Failure in populating JWK nodes to cache failed."},
    {0xe3000475u, "Could not locate the JWT mechanism; QXGSSCONFIG GDO is possibly corrupt"},
    {0xe3000476u, "Could not locate any mechanisms"},
    {0xe3000477u, "Url attribute in <IdentityProvider> is found to be NULL."},
    {0xe3000479u,
     "ValidateByTokenExchange should set to 'No' when 'Type' in IdentityProvider is 'solenne-keycloak'."},
    {0xe300047au, "JWT comes from IdentityProvider that is not configured in the configuration file."},
    {0xe300047bu, "Error while compiling a regular expression."},
    {0xe300047cu, "Subject Issuer not found in the IdentityProvider for the corresponding issuer "},
    {0xe300047du,
     "Subject Issuer attribute in <IdentityProvider> is not found. It is needed if ValidateByTokenExchange is set to "
     "yes."},
    {0xe300047eu,
     "In JWT payload aud (Audience) claim is not found. It is required when AccountId is configured in "
     "QxgssUserConfigFile."},
    {0xe300047fu,
     "JWT aud (Audience) claim does not match with the AccountId Configured in the QxgssUserConfigFile. "},
    {0xe3000480u, "JWT token length exceed the maximum supported size limit."},
};

}  // namespace

// The lookup runs over kMessages, so a new JWT_ code needs its row there before it has a text.
// JWT_display_status takes the answer "?" as the sign that a code has no text.
const char* jwterrtostr(OM_uint32 errcode) { return qvel_mech_message_text(kMessages, errcode); }

// Only the statuses listed here get a JWT code of their own. Several qvel numbers are far from the
// JWT ones, so the pairs are spelled out: 16 becomes JWT_E_UNKNOWN_PROPERTY and 26 becomes
// JWT_E_MULTIPLE_TOKENS.
OM_uint32 JWT_INT_mapper_func(std::int32_t qvel_minor_status) {
  switch (qvel_minor_status) {
    case 0: return JWT_S_SUCCESS;
    case 1: return JWT_E_NO_MEMORY;
    case 2: return JWT_E_TOKEN;
    case 3: return JWT_E_HEADER;
    case 4: return JWT_E_NULL_BUFFER;
    case 6: return JWT_E_MEMORY_ACCESS;
    case 16: return JWT_E_UNKNOWN_PROPERTY;
    case 26: return JWT_E_MULTIPLE_TOKENS;
    // An unlisted status keeps its bits, so 5 stays 5 and -1 becomes 0xffffffff. Such a value is
    // not in JWT's number range, and JWT_display_status refuses both of these examples as foreign
    // or unknown.
    default: return static_cast<OM_uint32>(qvel_minor_status);
  }
}
// The same translation as a pointer, for code that takes the mapper as a value. The pointer itself
// is const, so it cannot be set to another function at run time.
OM_uint32 (*const JWT_INT_mapper)(std::int32_t) = JWT_INT_mapper_func;

// The checks run from the outside in: mechanism, kind of status, number range, output buffer,
// known text. The first one that fails decides the major and minor status, so their order is
// visible to the caller.
OM_uint32 JWT_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type, qxgss_OID mech_type,
                             OM_uint32* message_context, qxgss_buffer_t status_string) {
  qxgss_OID pOid = nullptr;
  OM_uint32 minor = 0;
  // The registry supplies the OID to compare with. If it cannot, its own minor code is passed on
  // instead of a JWT one.
  if (gssp_mechstr_to_oid(&minor, "JWT", &pOid) != GSS_S_COMPLETE) {
    return jwt_result(minor_status, GSS_S_FAILURE, minor);
  }
  // Comparing the lengths first keeps memcmp within both OIDs, and the zero-length test spares it
  // a call on pointers that may be null. A null mech_type is refused here, not read as a default
  // mechanism.
  if (mech_type == nullptr || mech_type->length != pOid->length ||
      (pOid->length != 0 && std::memcmp(mech_type->elements, pOid->elements, pOid->length) != 0)) {
    return jwt_result(minor_status, GSS_S_BAD_MECH, JWT_W_NOT_JWT_OID);
  }
  // Major status codes are not explained by this slot; it accepts GSS_C_MECH_CODE alone.
  if (status_type != GSS_C_MECH_CODE) return jwt_result(minor_status, GSS_S_BAD_STATUS, JWT_W_NOT_JWT_OID);
  // The mask drops the two severity bits at the top, so errors, warnings and successes pass alike:
  // 0xe3000453, 0xa3000460 and 0x2300044c all give 0x23000000. LDAP's 0xe30001f5 gives the same
  // value, so this test does not yet prove that the code is JWT's.
  if ((status_value & 0x2f000000u) != 0x23000000u) {
    return jwt_result(minor_status, GSS_S_BAD_STATUS, JWT_W_NOT_JWT_STATUS);
  }
  const char* psz = jwterrtostr(status_value);
  if (status_string == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NULL_BUFFER);
  // This catches codes that passed the mask but have no row in the table, such as numbers of
  // another mechanism in the same facility.
  if (std::strcmp(psz, "?") == 0) return jwt_result(minor_status, GSS_S_BAD_STATUS, JWT_W_NOT_JWT_STATUS);
  // The caller gets a copy in status_string, not a pointer into the table. A failed copy is
  // reported as lack of memory.
  if (!qvel_mech_copy_text(psz, status_string)) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NO_MEMORY);
  // Zero tells the caller that there is no further text to fetch, which ends the usual GSS display
  // loop after one call. On the failure paths the value is left as it was.
  if (message_context != nullptr) *message_context = 0;
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}
