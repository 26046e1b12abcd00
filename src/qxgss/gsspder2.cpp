// Streaming DER. The decoders read in place and never past the input: a
// long length of more than 8 octets, or one that runs past the input, and
// content that runs past it are refused.
#include "qxgss/gsspder2.h"

#include <cstdlib>
#include <cstring>

namespace {

// Encodes and decodes elements directly in flat buffers, without building a tree. Callers keep an
// offset that a successful encoder or decoder moves past what it wrote or read, so calls can be
// chained. A sequence header needs its content length up front, so a writer first adds up the
// sizes of the members, then writes the header, then the members in order. Status comes back as a
// plain minor code, and the octet rules come from the gssp_der_ helpers shared with the tree
// codec.
bool haveBytes(const qxgss_buffer_desc* p) { return p && p->value && p->length; }

OM_uint32 checkEncoder(const std::uint64_t* pOffset, const qxgss_buffer_desc* pBuffer) {
  if (!pOffset || !haveBytes(pBuffer)) return QXGSS_MINOR_INVALID_ARGUMENT;
  return QXGSS_MINOR_SUCCESS;
}

// Compares n with the room left instead of adding it to the offset, because the sum could wrap.
// With a length of 10 and an offset of 8, n = 2 fits and 3 does not.
bool fits(std::uint64_t offset, std::uint64_t n, const qxgss_buffer_desc* pBuffer) {
  return offset <= pBuffer->length && n <= pBuffer->length - offset;
}

}  // namespace

// Counts the content octets alone, without identifier and length.
OM_uint32 gsspder2_GetLengthof_INTEGER(std::int64_t value, std::uint64_t* pnSize) {
  if (!pnSize) return QXGSS_MINOR_INVALID_ARGUMENT;
  *pnSize = gssp_der_integer_length(value);
  return QXGSS_MINOR_SUCCESS;
}

OM_uint32 gsspder2_GetLengthof_Header(std::uint32_t tag, std::uint64_t contentSize, std::uint64_t* pnSize) {
  if (!pnSize) return QXGSS_MINOR_INVALID_ARGUMENT;
  *pnSize = gssp_der_header_length(tag, contentSize);
  return QXGSS_MINOR_SUCCESS;
}

// Size of the whole element, header included. For value 300 and tag 5 the content is 01 2C, so the
// result is 2 + 2 = 4. Implicit tagging is required, as in the encoders, because explicit tagging
// would need a second header around this one.
OM_uint32 gsspder2_CalculateEncodedSize_INTEGER(std::int64_t value, std::uint32_t tag, gssp_tagging_t tagging,
                                                std::uint64_t* pnSize) {
  if (!pnSize || tagging != GSSP_TAGGING_IMPLICIT) return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint64_t n = gssp_der_integer_length(value);
  *pnSize = gssp_der_header_length(tag, n) + n;
  return QXGSS_MINOR_SUCCESS;
}

// Uses the length of pData alone and does not look at its value pointer.
OM_uint32 gsspder2_CalculateEncodedSize_OCTET(const qxgss_buffer_desc* pData, std::uint32_t tag,
                                              gssp_tagging_t tagging, std::uint64_t* pnSize) {
  if (!pnSize || !pData || tagging != GSSP_TAGGING_IMPLICIT) return QXGSS_MINOR_INVALID_ARGUMENT;
  *pnSize = gssp_der_header_length(tag, pData->length) + pData->length;
  return QXGSS_MINOR_SUCCESS;
}

// Writes identifier and length at the offset and moves it to where the content belongs. Only the
// header must fit: contentLength is not compared with the room left, and the call that writes the
// content checks that itself.
OM_uint32 gsspder2_GenerateHeader(std::uint64_t contentLength, bool fConstructed, std::uint32_t tag,
                                  gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer) {
  OM_uint32 status = checkEncoder(pOffset, pBuffer);
  if (status != QXGSS_MINOR_SUCCESS) return status;
  if (cls > GSSP_ENC_PRIVATE) return QXGSS_MINOR_INVALID_ARGUMENT;
  if (!fits(*pOffset, gssp_der_header_length(tag, contentLength), pBuffer)) return QXGSS_MINOR_INVALID_ARGUMENT;
  *pOffset += gssp_der_header_octets(cls, fConstructed, tag, contentLength,
                                     static_cast<std::uint8_t*>(pBuffer->value) + *pOffset);
  return QXGSS_MINOR_SUCCESS;
}

// Writes nothing but the header. contentLength must equal the encoded sizes of the members that
// the caller writes next, or a reader will find the wrong end of the sequence.
OM_uint32 gsspder2_Encode_SEQUENCE(std::uint64_t contentLength, std::uint32_t tag, gssp_tagging_t tagging,
                                   gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer) {
  if (tagging != GSSP_TAGGING_IMPLICIT || cls > GSSP_ENC_PRIVATE) return QXGSS_MINOR_INVALID_ARGUMENT;
  // The class is checked only: every element written is PRIVATE.
  return gsspder2_GenerateHeader(contentLength, true, tag, GSSP_ENC_PRIVATE, pOffset, pBuffer);
}

OM_uint32 gsspder2_Encode_INTEGER(std::int64_t value, std::uint32_t tag, gssp_tagging_t tagging,
                                  gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer) {
  OM_uint32 status = checkEncoder(pOffset, pBuffer);
  if (status != QXGSS_MINOR_SUCCESS) return status;
  if (tagging != GSSP_TAGGING_IMPLICIT || cls > GSSP_ENC_PRIVATE) return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint64_t nContent = gssp_der_integer_length(value);
  // Header and content are checked together before the first write, so a refusal leaves buffer and
  // offset as they were.
  if (!fits(*pOffset, gssp_der_header_length(tag, nContent) + nContent, pBuffer)) return QXGSS_MINOR_INVALID_ARGUMENT;
  auto* p = static_cast<std::uint8_t*>(pBuffer->value);
  *pOffset += gssp_der_header_octets(GSSP_ENC_PRIVATE, false, tag, nContent, p + *pOffset);
  // The offset has already moved past the header, so this lands on the first content octet.
  gssp_der_integer_octets(value, p + *pOffset);
  *pOffset += nContent;
  return QXGSS_MINOR_SUCCESS;
}

OM_uint32 gsspder2_Encode_OCTET(const qxgss_buffer_desc* pData, std::uint32_t tag, gssp_tagging_t tagging,
                                gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer) {
  OM_uint32 status = checkEncoder(pOffset, pBuffer);
  if (status != QXGSS_MINOR_SUCCESS) return status;
  // A null value is accepted for empty data only.
  if (!pData || (pData->length && !pData->value) || tagging != GSSP_TAGGING_IMPLICIT || cls > GSSP_ENC_PRIVATE)
    return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint64_t nHeader = gssp_der_header_length(tag, pData->length);
  // The first test also keeps the sum in the second from wrapping, since the data length is then
  // no more than the size of a real buffer.
  if (pData->length > pBuffer->length || !fits(*pOffset, nHeader + pData->length, pBuffer))
    return QXGSS_MINOR_INVALID_ARGUMENT;
  auto* p = static_cast<std::uint8_t*>(pBuffer->value);
  *pOffset += gssp_der_header_octets(GSSP_ENC_PRIVATE, false, tag, pData->length, p + *pOffset);
  if (pData->length) std::memcpy(p + *pOffset, pData->value, pData->length);
  *pOffset += pData->length;
  return QXGSS_MINOR_SUCCESS;
}

// Reads one header and leaves the offset on the first content octet. Content octets are not
// consumed, so the caller must add *pnContent itself to reach the next element.
OM_uint32 gsspder2_DecodeHeader(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset, std::uint64_t* pnContent,
                                gssp_encoding_class_t* pClass, bool* pfConstructed, std::uint32_t* pTag) {
  if (!haveBytes(pIn) || !pOffset || !pnContent || !pClass || !pfConstructed || !pTag)
    return QXGSS_MINOR_INVALID_ARGUMENT;
  // The first test keeps the subtraction in the second from wrapping; an element needs at least 2
  // octets.
  if (*pOffset >= pIn->length || pIn->length - *pOffset < 2) return QXGSS_MINOR_DER_LENGTH;
  std::uint64_t nLeft = pIn->length - *pOffset;
  gssp_der_header h;
  switch (gssp_der_read_header(static_cast<const std::uint8_t*>(pIn->value) + *pOffset, nLeft, h)) {
    case gssp_der_header_read::ok: break;
    case gssp_der_header_read::encoding: return QXGSS_MINOR_DER_ENCODING;
    case gssp_der_header_read::length: return QXGSS_MINOR_DER_LENGTH;
  }
  *pOffset += h.nHeader;
  *pClass = h.cls;
  *pfConstructed = h.fConstructed;
  *pTag = h.tag;
  *pnContent = h.nContent;
  // Offset and outputs are already set when this refusal comes, unlike the earlier ones, so a
  // caller must not continue from the offset after an error.
  if (h.nContent > nLeft - h.nHeader) return QXGSS_MINOR_DER_LENGTH;
  return QXGSS_MINOR_SUCCESS;
}

// Reports the tag of the next element and steps over it whole, content included; to decode that
// element, a caller needs the offset from before the call. pnCovered starts at 0 and adds up the
// octets passed. In a sequence of 7 octets with elements of 3 and 4, it becomes 3, then 7, and the
// third call sets *pfMore to 0.
OM_uint32 gsspder2_PeekNextTag(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset, std::uint64_t sequenceLength,
                               std::uint32_t* pTag, std::uint64_t* pnCovered, int* pfMore) {
  if (!haveBytes(pIn) || !pOffset || !pTag || !pnCovered || !pfMore) return QXGSS_MINOR_INVALID_ARGUMENT;
  // The end of the sequence is a success; pTag and the offset are left alone.
  if (*pnCovered >= sequenceLength) {
    *pfMore = 0;
    return QXGSS_MINOR_SUCCESS;
  }
  if (*pOffset >= pIn->length) return QXGSS_MINOR_DER_LENGTH;
  // Read no further than the sequence's remaining octets, nor past the input.
  std::uint64_t nInput = pIn->length - *pOffset;
  std::uint64_t nSeq = sequenceLength - *pnCovered;
  // At least 1, as both remainders are nonzero after the tests above; gssp_der_read_header reads
  // its first octet without checking.
  std::uint64_t n = nSeq < nInput ? nSeq : nInput;
  const auto* p = static_cast<const std::uint8_t*>(pIn->value) + *pOffset;
  gssp_der_header h;
  if (gssp_der_read_header(p, n, h) != gssp_der_header_read::ok) return QXGSS_MINOR_DER_LENGTH;
  if (h.nHeader == n && h.nContent != 0) return QXGSS_MINOR_DER_LENGTH;  // a length octet that ends the sequence
  // Content running past the input would move the offset off the token.
  if (h.nContent > nInput - h.nHeader) return QXGSS_MINOR_DER_LENGTH;
  *pOffset += h.nHeader + h.nContent;
  *pnCovered += h.nHeader + h.nContent;
  *pTag = h.tag;
  *pfMore = 1;
  return QXGSS_MINOR_SUCCESS;
}

// Copies the content into a new buffer that the caller must free. The tag has to match, while the
// class is just reported for the caller to judge.
OM_uint32 gsspder2_Decode_OCTET(const qxgss_buffer_desc* pIn, std::uint32_t tag, std::uint64_t* pOffset,
                                gssp_encoding_class_t* pClass, qxgss_buffer_t pOut) {
  if (!pClass || !pOut) return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint64_t nContent = 0;
  bool fConstructed = false;
  std::uint32_t tagRead = 0;
  OM_uint32 status = gsspder2_DecodeHeader(pIn, pOffset, &nContent, pClass, &fConstructed, &tagRead);
  if (status != QXGSS_MINOR_SUCCESS) return status;
  // The header has been consumed by now, so after a mismatch the offset no longer points at the
  // element's start.
  if (fConstructed || tagRead != tag) return QXGSS_MINOR_DER_ENCODING;
  // pOut is not written for empty content, so the caller must have set it to empty beforehand.
  if (nContent == 0) return QXGSS_MINOR_SUCCESS;
  void* pCopy = std::calloc(1, nContent);
  if (!pCopy) return QXGSS_MINOR_NO_MEMORY;
  std::memcpy(pCopy, static_cast<const std::uint8_t*>(pIn->value) + *pOffset, nContent);
  pOut->value = pCopy;
  pOut->length = nContent;
  *pOffset += nContent;
  return QXGSS_MINOR_SUCCESS;
}

// Checks the header as gsspder2_Decode_OCTET does, but refuses empty content, since an integer has
// at least one octet. pValue is written only once the content has been accepted, and the offset
// then moves to the next element.
OM_uint32 gsspder2_Decode_INTEGER(const qxgss_buffer_desc* pIn, std::uint32_t tag, std::uint64_t* pOffset,
                                  gssp_encoding_class_t* pClass, std::int64_t* pValue) {
  if (!pClass || !pValue) return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint64_t nContent = 0;
  bool fConstructed = false;
  std::uint32_t tagRead = 0;
  OM_uint32 status = gsspder2_DecodeHeader(pIn, pOffset, &nContent, pClass, &fConstructed, &tagRead);
  if (status != QXGSS_MINOR_SUCCESS) return status;
  if (fConstructed || tagRead != tag || nContent == 0) return QXGSS_MINOR_DER_ENCODING;
  std::int64_t v = 0;
  if (!gssp_der_read_integer(static_cast<const std::uint8_t*>(pIn->value) + *pOffset, nContent, &v))
    return QXGSS_MINOR_DER_ENCODING;
  *pValue = v;
  *pOffset += nContent;
  return QXGSS_MINOR_SUCCESS;
}
