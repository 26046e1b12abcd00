// LDAP's minor codes and their texts, the translation of qvel statuses and
// the status display slot.
#include <cstring>

#include "gssp2ldap/ldapv3_context.h"
#include "qvel/qvel_mech_common.h"

namespace {

// The texts as the gateway's operators know them, spelling included.
const QvelMechMessage kMessages[] = {
    {0x230001f4u, "Successful"},
    {0xe30001f5u, "Out of virtual memory."},
    {0xe30001f6u, "Required pointer to qxgss_buffer_desc passed as NULL."},
    {0xe30001f7u, "Buffer lengths do not match during session establishment"},
    {0xe30001f8u, "Library/Method version do not match"},
    {0xe30001f9u, "Encryption Key is invalid"},
    {0xe30001fau, "Illegal sequence number during session establishment"},
    {0xe30001fbu, "Failure during key generation"},
    {0xe30001fcu, "Failure during key computation"},
    {0xe30001fdu, "Error during Encryption/Decryption"},
    {0xe30001feu, "Service requested by API is not supported"},
    {0xe30001ffu, "Encryption modes do not match"},
    {0xe3000200u, "Only zero offset is supported currently"},
    {0xe3000201u, "Message header-trailor is not proper"},
    {0xe3000202u, "Error while generating DH Paramaters"},
    {0xe3000203u, "Error while setting DH Paramaters"},
    {0xe3000204u, "Error during MIC calculation"},
    {0xe3000205u, "A name is required but was passed as NULL."},
    {0xe3000206u, "Required credential pointer passed as NULL."},
    {0xe3000207u, "The credential is defective."},
    {0xe3000208u, "A required token argument was passed as NULL."},
    {0xe3000209u, "The state of the security context is not valid."},
    {0xe300020au, "Syntax error in the user's principal name (mechdata)."},
    {0xe300020bu, "The user's principal name contains multiple authcid properties."},
    {0xe300020cu, "The user's principal name contains multiple password properties."},
    {0xe300020du, "The user's principal name contains multiple realm properties."},
    {0xe300020eu, "The user's principal name contains multiple authzid properties."},
    {0xe300020fu, "The user's principal name contains multiple mech properties."},
    {0xe3000210u, "The user's principal name contains multiple user properties."},
    {0xe3000211u, "The user's principal name contains multiple profile properties."},
    {0xe3000212u, "The user's principal name contains an unknown property."},
    {0xe3000213u, "The user's principal name does not contain an authcid."},
    {0xe3000214u, "The user's principal name does not contain a password"},
    {0xe3000215u, "An LDAP failure has occurred."},
    {0xe3000216u, "The user's identity in the directory is not knowable."},
    {0xe3000217u, "The user's GUID could not be read from the directory."},
    {0xe3000218u, "The user's GUID could not be transformed into an AuditTrailId."},
    {0xe3000219u, "A profile property must be included in the user's principal name (mechdata)."},
    {0xe300021au, "A user property must be included in the user's principal name (mechdata)."},
    {0xe300021bu, "The user is not authorized to use the requested profile."},
    {0xe300021cu, "The user is not authorized to assume the specified Corvanta user's identity."},
    {0xe300021du, "The user properties buffer is too small."},
    {0xe300021eu, "The security context is NULL."},
    {0xe300021fu, "The directory user is not authorized to access the database."},
    {0xe3000220u, "The LdapClientDeref property contains an illegal value."},
    {0xe3000221u, "The LdapClientReferrals property contains an illegal value."},
    {0xe3000222u, "The LdapClientTlsReqCert property contains an illegal value."},
    {0xe3000223u, "The LdapClientTlsCRLCheck property contains an illegal value."},
    {0xe3000224u, "An IdentitySearch-based canonicalization failed."},
    {0xe3000225u, "The security context was used before it was ready."},
    {0xe3000226u, "Token different from expected one."},
    {0xe3000227u, "The input is NULL or invalid"},
    {0xe3000228u, "Memory could not be accessed."},
    {0xa3000229u, "The status code passed doesn't belong to LDAP mechanism."},
    {0xa300022au, "QXGSS config file: System FQDN is missing."},
    {0xe300022bu, "Invalid number of QOPs (Quality of Protection) are returned."},
    {0xe300022cu, "Legacy QOP (Quality of Protection) is disabled."},
    {0xe300022du, "A sequence error was detected in the context token exchange."},
    {0xe300022eu, "An argument was not valid."},
    {0xe300022fu, "Invalid request is made after context is established."},
    {0xe3000230u, "Invalid name encoding."},
    {0xe3000231u, "There are no valid service passwords in the password file."},
    {0xe3000232u, "Error in the acquired cache entry."},
    {0xe3000233u, "No matching canonicalizations available."},
    {0xe3000235u, "The encrypted service password uses a non-FIPS compliant algorithm."},
};

// qvel status -> LDAP number; 0 marks a status that passes unchanged.
constexpr std::uint16_t kMap[28] = {500, 501, 550, 513, 502, 516, 552, 551, 522, 523, 524, 525, 526, 527,
                                    528, 529, 530, 535, 536, 543, 537, 539, 538, 540, 541, 0,   0,   558};

}  // namespace

// Looks a code up by its full 32-bit value, prefix included, so a bare number such as 501 is not
// the same key as 0xe30001f5. The result points at constant text that the caller must not free. A
// code without an entry yields "?", the marker ldapv3_display_status tests for. The numbers in
// kMessages have a gap at 0x234.
const char* ldapv3_errtostr(OM_uint32 errcode) { return qvel_mech_message_text(kMessages, errcode); }

// Turns a qvel status into an LDAP minor code by using it as an index into kMap. Status 3, for
// instance, gives 513, which is 0x201, and so 0xe3000201, the header-trailer text. Mapping a
// result a second time changes nothing: finished codes are either negative as a signed value or
// far above 27.
OM_uint32 ldapv3_INT_mapper_func(std::int32_t qvel_minor_status) {
  // The range tests must come before the table read, since || stops at the first true operand and
  // so keeps the index within 0 to 27. Statuses 25 and 26 hold 0 in kMap and leave here as they
  // came, as does a value outside the range.
  if (qvel_minor_status < 0 || qvel_minor_status >= 28 || kMap[qvel_minor_status] == 0) {
    return static_cast<OM_uint32>(qvel_minor_status);
  }
  const OM_uint32 n = kMap[qvel_minor_status];
  // Number 500 is the one success in kMap and takes the 0x23 prefix; the other mapped numbers are
  // errors. The two codes with the 0xa3 prefix, 0x229 and 0x22a, are not reachable through kMap,
  // so two prefixes are enough. A new kMap entry with another severity would need its own case
  // here.
  return (n == 500 ? 0x23000000u : 0xe3000000u) + n;
}

// The pointer itself is const, so the translation cannot be exchanged at run time.
OM_uint32 (*const ldapv3_INT_mapper)(std::int32_t) = ldapv3_INT_mapper_func;

// Gives the text of an LDAP minor code in a single call. The status type is ignored, so a major
// status is looked up among the minor codes too: GSS_S_COMPLETE, which is 0, has no entry. The
// minor status stored here tells how this call went and is not an echo of status_value.
OM_uint32 ldapv3_display_status(OM_uint32* minor_status, OM_uint32 status_value, int /*status_type*/,
                                qxgss_OID /*mech_type*/, OM_uint32* message_context, qxgss_buffer_t status_string) {
  // Tested first because the text has no other way out; nothing has been looked up or allocated
  // yet.
  if (status_string == nullptr) return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
  const char* psz = ldapv3_errtostr(status_value);
  // The marker is compared by content, not by address. It is unambiguous as long as no entry in
  // kMessages has "?" as its text.
  if (std::strcmp(psz, "?") == 0) return ldap_result(minor_status, GSS_S_BAD_STATUS, LDAP_W_NOT_LDAP_STATUS);
  // The caller's buffer is filled from the constant text by a helper whose failure is reported as
  // lack of memory.
  if (!qvel_mech_copy_text(psz, status_string)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NO_MEMORY);
  // Zero tells the caller that no further text follows, which ends the usual GSS-API display loop
  // after one round. It is written only on success; the failing returns above leave the caller's
  // value alone.
  if (message_context != nullptr) *message_context = 0;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}
