// QX2's minor codes and their texts, the translation of qvel statuses,
// the status display slot and the diagnostic memory dump.
#include <cctype>
#include <cstring>

#include "gssp2qx2/qx2_context.h"
#include "qvel/qvel_mech_common.h"

// Turns status codes into something people and callers can use. A qvel status passes through
// QX2_INT_mapper into a QX2 minor code, which the API calls hand to the application; the
// application brings it back to QX2_display_status, which looks its text up in kMessages and
// copies it out. A new minor code therefore needs a row in that table, or it cannot be displayed.
// The memory dump stands apart and only writes to a stream.
int qx2_debug_on = 0;
// Indexed by role, 0 for client and 1 for server; there is no entry for any other value.
const char* const qxgss_desc_client_or_srv[2] = {"QXGSS_IS_CLIENT", "QXGSS_IS_SERVER"};
const char* const qxgss_desc_encryptionmode[2] = {"QXGSS_ECB_MODE", "QXGSS_CBC_MODE"};

namespace {

// The texts as the gateway's operators know them, spelling included.
const QvelMechMessage kMessages[] = {
    {0x23000190u, "Successful"},
    {0xe3000191u, "Buffer lengths do not match during session establishment"},
    {0xe3000192u, "Library/Method version do not match"},
    {0xe3000193u, "Encryption Key is invalid."},
    {0xe3000194u, "Illegal sequence number during session establishment."},
    {0xe3000195u, "Failure during key generation by algorithm layer."},
    {0xe3000196u, "Failure during key computation by algorithm layer."},
    {0xe3000197u, "Error during byte flipping."},
    {0xe3000198u, "Service requested by API is not supported"},
    {0xe3000199u, "Message header-trailor is not proper."},
    {0xa300019au, "The status code passed doesn't delong to QX2 mechanism."},
    {0xa300019bu, "The mechanism OID passed to the API is not a QX2 OID."},
    {0xe300019cu, "vgss buffer descriptor (qxgss_buffer_desc) passed to the API is NULL."},
    {0xe300019du, "Token different from expected one."},
    {0xe300019eu, "QX2 malloc failed."},
    {0xe300019fu, "Secret key different from that of peer."},
    {0xe30001a0u, "QX2 internal failure."},
    {0xe30001a1u, "Memory could not be accessed."},
    {0xe30001a2u, "Invalid QX2 context passed."},
    {0xe30001a3u,
     "This error is returned if the algorithm context might have been corrupted or algorithm context could not be "
     "allocated."},
    {0x230001a4u, "Continue needed. Application needs to call this API again with a new input token."},
    {0xe30001a5u, "QX2 credentials not found."},
    {0xe30001a6u, "Key verification mismatch"},
    {0xe30001a7u, "QX2 Trailer Generation Failed."},
    {0x230001a8u, "Only zero offset is supported currently."},
    {0xe30001a9u, "Error during MIC calculation"},
    {0xe30001aau, "Error during Encryption/Decryption"},
    {0xe30001abu, "Error while generating DH Paramaters."},
    {0xe30001acu, "Error while setting DH Paramaters."},
    {0xe30001adu, "The security context was used before it was ready."},
    {0xe30001aeu, "The input is NULL or invalid"},
    {0xe30001afu, "Invalid number of QOPs (Quality of Protection) are returned."},
    {0xe30001b0u, "Legacy QOP (Quality of Protection) is disabled."},
    {0xe30001b1u,
     "Invalid Key size. For AES, 192 or 256 key sizes Java client should have Java Cryptography Extension (JCE) "
     "Unlimited Strength Jurisdiction Policy Files installed with the JRE."},
    {0xe30001b2u, "An argument was not valid."},
    {0xe30001b3u, "Invalid request is made after context is established."},
    {0xe30001b4u, "The state of the security context is not valid."},
    {0xe30001b5u, "The digest verification failed."},
};

// Statuses 0 to 7 have QX2 codes of their own; any other value passes through with its bits
// unchanged. For example 5 becomes QX2_E_MIC, but 42 stays 42, which QX2_display_status then
// refuses because it lacks the QX2 prefix.
OM_uint32 mapTable(std::int32_t s) {
  switch (s) {
    case 0: return QX2_S_SUCCESS;
    case 1: return QX2_E_NO_MEMORY;
    case 2: return QX2_E_TOKEN;
    case 3: return QX2_E_HEADER;
    case 4: return QX2_E_NULL_BUFFER;
    case 5: return QX2_E_MIC;
    case 6: return QX2_E_MEMORY_ACCESS;
    case 7: return QX2_E_INVALID_INPUT;
    default: return static_cast<OM_uint32>(s);
  }
}

}  // namespace

// A code without a row yields the text "?", which QX2_display_status relies on to recognise
// unknown codes.
const char* qx2errtostr(OM_uint32 errcode) { return qvel_mech_message_text(kMessages, errcode); }

OM_uint32 QX2_INT_mapper_func(std::int32_t qvel_minor_status) { return mapTable(qvel_minor_status); }
// A constant pointer to the function above, in the form the qvel calls take, so that they can
// return QX2 minors without knowing this mechanism.
OM_uint32 (*const QX2_INT_mapper)(std::int32_t) = QX2_INT_mapper_func;

OM_uint32 QX2_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type, qxgss_OID mech_type,
                             OM_uint32* message_context, qxgss_buffer_t status_string) {
  qxgss_OID pOid = nullptr;
  OM_uint32 major = QX2_INT_GetOid(minor_status, &pOid);
  if (major != GSS_S_COMPLETE) return GSS_S_FAILURE;  // the look-up's minor stays
  // The caller's OID must agree with QX2's over QX2's whole length.
  if (mech_type == nullptr || mech_type->elements == nullptr || mech_type->length < pOid->length ||
      std::memcmp(mech_type->elements, pOid->elements, pOid->length) != 0) {
    // The length test comes before the memcmp so that no more bytes are read than the caller's OID
    // declares. A longer OID that begins with QX2's bytes is accepted.
    return qx2_result(minor_status, GSS_S_BAD_MECH, QX2_W_NOT_QX2_OID);
  }
  // Only minor codes are translated here; major statuses are refused.
  if (status_type != GSS_C_MECH_CODE) return qx2_result(minor_status, GSS_S_BAD_STATUS, QX2_W_NOT_QX2_OID);
  // The mask ignores the top two bits, in which the table's codes differ. 0xe3000191, 0xa300019a
  // and 0x230001a4 all reduce to 0x23000000 and pass, while 0x00000005 reduces to 0 and is
  // refused.
  if ((status_value & 0x2f000000u) != 0x23000000u) {
    return qx2_result(minor_status, GSS_S_BAD_STATUS, QX2_W_NOT_QX2_STATUS);
  }
  if (status_string == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_NULL_BUFFER);
  const char* psz = qx2errtostr(status_value);
  // The prefix test admits codes that have no row, such as 0x23000001, so the look-up's "?" must
  // be caught before it is copied out as a text.
  if (std::strcmp(psz, "?") == 0) return qx2_result(minor_status, GSS_S_BAD_STATUS, QX2_W_NOT_QX2_STATUS);
  if (!qvel_mech_copy_text(psz, status_string)) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  // Zero tells the caller that the whole text came in this one call and no further call is needed.
  if (message_context != nullptr) *message_context = 0;
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Writes 16 bytes a row, as address, hex and characters, followed by a blank line that appears
// even for length 0. The format argument has no effect.
void QX2_INT_printmem(const void* StartAddress, std::size_t length, std::FILE* fStream, int /*format*/) {
  if (StartAddress == nullptr || fStream == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(StartAddress);
  // The parameter is unsigned char because std::isprint is undefined for negative values, which
  // bytes from 0x80 up could become as plain char.
  auto printable = [](unsigned char c) { return std::isprint(c) ? static_cast<char>(c) : '.'; };
  std::size_t i = 0;
  // Handles full rows only; for length 20 it runs once and leaves i at 16, with 4 bytes for the
  // block below.
  for (; i + 16 <= length; i += 16) {
    std::fprintf(fStream, "%p:  ", static_cast<const void*>(p + i));
    for (int j = 0; j < 16; ++j) {
      std::fprintf(fStream, "%02x ", p[i + j]);
      if (j == 7) std::fputs("  ", fStream);
    }
    std::fputs("  ", fStream);
    for (int j = 0; j < 16; ++j) {
      std::fputc(printable(p[i + j]), fStream);
      if (j == 7) std::fputc(' ', fStream);
    }
    std::fputc('\n', fStream);
  }
  // Skipped when the length is a multiple of 16. Otherwise the missing bytes are padded: with 4
  // left, 12 blank hex cells follow.
  if (i < length) {
    const std::size_t nRest = length - i;
    // One space fewer than in a full row, because here the space precedes each hex pair instead of
    // following it. The three spaces after the hex part make up the difference and keep the
    // character column aligned.
    std::fprintf(fStream, "%p: ", static_cast<const void*>(p + i));
    for (std::size_t j = 0; j < 16; ++j) {
      if (j == 8) std::fputs("  ", fStream);
      if (j < nRest)
        std::fprintf(fStream, " %02x", p[i + j]);
      else
        std::fputs("   ", fStream);
    }
    std::fputs("   ", fStream);
    for (std::size_t j = 0; j < 16; ++j) {
      if (j == 8) std::fputc(' ', fStream);
      std::fputc(j < nRest ? printable(p[i + j]) : ' ', fStream);
    }
    std::fputc('\n', fStream);
  }
  std::fputc('\n', fStream);
}
