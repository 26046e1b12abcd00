// The DER wrap token: sized exactly, written in one pass, and read back in
// place with every element bounded by the sequence that holds it.
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "qvel/qvelcrypto.h"
#include "qvel/qvelcrypto_asn1.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspder2.h"

namespace {

// Sizes, writes and reads the nested DER form of a wrap token, turning the 16-byte token header
// into six INTEGERs and back. Writing takes two passes over one record: the size pass stores each
// sequence's content length in the record, and the encode pass needs those lengths because DER
// puts a length ahead of the content it covers. Reading peeks at each element's head, picks a
// decoder by tag number and narrows the view to the enclosing element. A caller can have the octet
// strings copied or viewed in place, or can have the token written around a message that already
// lies in the buffer.
constexpr OM_uint32 kOk = QXGSS_MINOR_SUCCESS;
constexpr gssp_tagging_t kImplicit = GSSP_TAGGING_IMPLICIT;
constexpr gssp_encoding_class_t kPrivate = GSSP_ENC_PRIVATE;
// Sizes the value arrays and bounds the loops over the header; the loop index doubles as the
// element's private tag number, 0 to 5.
constexpr std::size_t kHeaderItems = 6;

// The six INTEGER values of a header record, in their element order.
struct HeaderValues {
  // v[i] belongs to the INTEGER with tag number i, so the position carries the meaning.
  std::int64_t v[kHeaderItems];
};

// The size and encode steps both take their values from here, so they agree on the order. The
// decoder assigns values[0] to values[5] by hand and has to be changed together with this list.
HeaderValues valuesOf(const ASN1_TokenHeader_struct& h) {
  return {{h.version, h.msgType, h.flags, h.fQOP, h.ulMsgLength, h.seqNumber}};
}

// Needs both a length and a pointer; recordOf uses it to decide whether a MAC or tag gets an
// element at all.
bool present(const qxgss_buffer_desc& b) { return b.length != 0 && b.value != nullptr; }

// A view of the input that ends where the enclosing element ends, so that
// no element read inside it can run past its parent.
qxgss_buffer_desc bounded(const qxgss_buffer_desc* pIn, std::uint64_t end) { return {end, pIn->value}; }

// What peek learns about one element. The content starts at end - nContent, which is how the
// decoders find it without keeping a separate start offset.
struct ElementHead {
  std::uint64_t nContent = 0;
  gssp_encoding_class_t cls = GSSP_ENC_UNIVERSAL;
  bool fConstructed = false;
  std::uint32_t tag = 0;
  std::uint64_t end = 0;  // offset just past the element
};

// Reads an element's head without consuming it: the header decoder advances a local copy of the
// offset, so the caller's own offset still points at the identifier and the same element can be
// handed to its real decoder afterwards.
OM_uint32 peek(const qxgss_buffer_desc* pView, std::uint64_t offset, ElementHead* pHead) {
  std::uint64_t at = offset;
  OM_uint32 status =
      gsspder2_DecodeHeader(pView, &at, &pHead->nContent, &pHead->cls, &pHead->fConstructed, &pHead->tag);
  if (status != kOk) return status;
  // After the header decode, at stands on the first content byte, so adding the content length
  // gives the offset just past the element.
  pHead->end = at + pHead->nContent;
  return kOk;
}

// A primitive private-class element with that tag number, its content
// copied into a fresh block, or with fCopy false a view of it in place
// (an empty content leaves *pOut empty). The content is copied once,
// without zero-filling the block first: the message element is as long as
// the message.
OM_uint32 decodeOctet(const qxgss_buffer_desc* pView, std::uint32_t tag, std::uint64_t* pOffset,
                      qxgss_buffer_desc* pOut, bool fCopy) {
  ElementHead head;
  OM_uint32 status = peek(pView, *pOffset, &head);
  if (status != kOk) return status;
  // Tagging is implicit, so no universal OCTET STRING tag appears in the bytes; class, tag number
  // and the primitive form are all there is to recognise the element by.
  if (head.fConstructed || head.tag != tag || head.cls != kPrivate) return QXGSS_MINOR_DER_ENCODING;
  const std::uint64_t at = head.end - head.nContent;
  // Both branches need content. For an empty element *pOut is not touched, so it reads as empty
  // only if the caller zeroed it beforehand.
  if (head.nContent && !fCopy) {
    *pOut = {static_cast<std::size_t>(head.nContent),
             const_cast<unsigned char*>(static_cast<const unsigned char*>(pView->value) + at)};
  } else if (head.nContent) {
    void* p = std::malloc(head.nContent);
    // Returns with *pOffset unmoved, as the other failures here do; the offset advances only once
    // the element has been taken.
    if (!p) return QXGSS_MINOR_NO_MEMORY;
    std::memcpy(p, static_cast<const unsigned char*>(pView->value) + at, head.nContent);
    *pOut = {static_cast<std::size_t>(head.nContent), p};
  }
  *pOffset = head.end;
  return kOk;
}

}  // namespace

OM_uint32 qvelcrypto_ASN1_GetSize_EncodeTokenHeader(ASN1_TokenHeader_struct* pHdr, std::uint32_t tag,
                                                    std::uint64_t* pnSize) {
  if (!pHdr || !pnSize) return QXGSS_MINOR_INVALID_ARGUMENT;
  // The is...Set flags are not consulted: all six INTEGERs are counted whatever the flags say, and
  // the encode step likewise writes all six.
  const HeaderValues values = valuesOf(*pHdr);
  std::uint64_t content = 0;
  for (std::uint32_t i = 0; i < kHeaderItems; ++i) {
    std::uint64_t n = 0;
    // The size depends on the value, since DER uses the shortest form: 5 takes three bytes
    // (identifier, length, one content byte), while 200 takes four because a leading zero byte
    // keeps it positive.
    OM_uint32 status = gsspder2_CalculateEncodedSize_INTEGER(values.v[i], i, kImplicit, &n);
    if (status != kOk) return status;
    content += n;
  }
  // Kept for qvelcrypto_ASN1_Encode_TokenHeader, which writes this length before any INTEGER.
  // Changing a header value after this step makes the stored length stale.
  pHdr->seqLength = content;
  std::uint64_t nHead = 0;
  OM_uint32 status = gsspder2_GetLengthof_Header(tag, content, &nHead);
  if (status != kOk) return status;
  *pnSize = nHead + content;
  return kOk;
}

OM_uint32 qvelcrypto_ASN1_GetSize_EncodeWrapToken(ASN1_WrapToken_struct* pToken, std::uint32_t tag,
                                                  std::uint64_t* pnSize) {
  // Message and header are mandatory, MAC and tag optional. A message of length zero is still an
  // element, so its flag must be set.
  if (!pToken || !pnSize || !pToken->isMessageBufferSet || !pToken->isTokenHdrSet || !pToken->pTokenHdr)
    return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint64_t content = 0;
  std::uint64_t n = 0;
  OM_uint32 status =
      gsspder2_CalculateEncodedSize_OCTET(&pToken->messageBuffer, QVEL_DER_MESSAGE_TAG, kImplicit, &n);
  if (status != kOk) return status;
  content += n;
  // Besides adding to the total, this fills the nested header's seqLength, so sizing the whole
  // token prepares both sequences for encoding.
  status = qvelcrypto_ASN1_GetSize_EncodeTokenHeader(pToken->pTokenHdr, QVEL_DER_HEADER_TAG, &n);
  if (status != kOk) return status;
  content += n;
  if (pToken->isMacBufferSet) {
    status = gsspder2_CalculateEncodedSize_OCTET(&pToken->macBuffer, QVEL_DER_MAC_TAG, kImplicit, &n);
    if (status != kOk) return status;
    content += n;
  }
  if (pToken->isauthTagSet) {
    status = gsspder2_CalculateEncodedSize_OCTET(&pToken->authTag, QVEL_DER_AUTHTAG_TAG, kImplicit, &n);
    if (status != kOk) return status;
    content += n;
  }
  // Example with a 5-byte message, six header values of one content byte each, no MAC and no tag:
  // the message element is 2 + 5 = 7, the header 2 + 6 * 3 = 20, so the content is 27 and the
  // whole token 2 + 27 = 29 bytes.
  pToken->seqLength = content;
  status = gsspder2_GetLengthof_Header(tag, content, &n);
  if (status != kOk) return status;
  *pnSize = n + content;
  return kOk;
}

OM_uint32 qvelcrypto_ASN1_Encode_TokenHeader(const ASN1_TokenHeader_struct* pHdr, std::uint32_t tag,
                                             std::uint64_t* pOffset, qxgss_buffer_t pOut) {
  if (!pHdr) return QXGSS_MINOR_INVALID_ARGUMENT;
  // Relies on seqLength from a size step run on the same record; it is not recomputed here.
  OM_uint32 status = gsspder2_Encode_SEQUENCE(pHdr->seqLength, tag, kImplicit, kPrivate, pOffset, pOut);
  const HeaderValues values = valuesOf(*pHdr);
  // The status test in the loop condition also covers the sequence head above: after a failure no
  // further INTEGER is written and that first status is returned.
  for (std::uint32_t i = 0; i < kHeaderItems && status == kOk; ++i)
    status = gsspder2_Encode_INTEGER(values.v[i], i, kImplicit, kPrivate, pOffset, pOut);
  return status;
}

OM_uint32 qvelcrypto_ASN1_Encode_WrapToken(const ASN1_WrapToken_struct* pToken, std::uint32_t tag,
                                           std::uint64_t* pOffset, qxgss_buffer_t pOut) {
  if (!pToken || !pToken->pTokenHdr) return QXGSS_MINOR_INVALID_ARGUMENT;
  // Element order here must match Qvel_ASN1_WriteWrapTokenAround, which writes the same layout by
  // its own sequence of calls. On failure pOut may already hold part of the token, so the caller
  // has to discard it.
  OM_uint32 status = gsspder2_Encode_SEQUENCE(pToken->seqLength, tag, kImplicit, kPrivate, pOffset, pOut);
  if (status == kOk)
    status = gsspder2_Encode_OCTET(&pToken->messageBuffer, QVEL_DER_MESSAGE_TAG, kImplicit, kPrivate, pOffset, pOut);
  if (status == kOk) status = qvelcrypto_ASN1_Encode_TokenHeader(pToken->pTokenHdr, QVEL_DER_HEADER_TAG, pOffset, pOut);
  if (status == kOk && pToken->isMacBufferSet)
    status = gsspder2_Encode_OCTET(&pToken->macBuffer, QVEL_DER_MAC_TAG, kImplicit, kPrivate, pOffset, pOut);
  if (status == kOk && pToken->isauthTagSet)
    status = gsspder2_Encode_OCTET(&pToken->authTag, QVEL_DER_AUTHTAG_TAG, kImplicit, kPrivate, pOffset, pOut);
  return status;
}

OM_uint32 qvelcrypto_ASN1_Decode_TokenHeader(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset,
                                             ASN1_TokenHeader_struct* pHdr) {
  if (!pIn || !pIn->value || !pOffset || !pHdr) return QXGSS_MINOR_INVALID_ARGUMENT;
  ElementHead head;
  OM_uint32 status = peek(pIn, *pOffset, &head);
  if (status != kOk) return status;
  if (head.cls != kPrivate || !head.fConstructed || head.tag != QVEL_DER_HEADER_TAG)
    return QXGSS_MINOR_DER_ENCODING;
  // The view's length is an absolute end offset, not the element's size, so offsets keep counting
  // from the start of the input. In the 29-byte example the header element occupies offsets 9 to
  // 28: the view is 29 long and the content starts at 29 - 18 = 11.
  const qxgss_buffer_desc view = bounded(pIn, head.end);
  std::uint64_t at = head.end - head.nContent;
  // Collected locally first, so a failure in the middle leaves the caller's record and offset as
  // they were.
  std::int64_t values[kHeaderItems] = {};
  for (std::uint32_t i = 0; i < kHeaderItems; ++i) {
    // The sequence ended before all six INTEGERs were read; none of them is optional when
    // decoding.
    if (at >= head.end) return QXGSS_MINOR_DER_ENCODING;
    gssp_encoding_class_t cls = GSSP_ENC_UNIVERSAL;
    status = gsspder2_Decode_INTEGER(&view, i, &at, &cls, &values[i]);
    if (status != kOk) return status;
    // The class is reported by the INTEGER decoder rather than checked by it, so it has to be
    // compared here.
    if (cls != kPrivate) return QXGSS_MINOR_DER_ENCODING;
  }
  // One further element of another kind may close the sequence.
  if (at < head.end) {
    ElementHead extra;
    status = peek(&view, at, &extra);
    if (status != kOk) return status;
    // The extra element must fill the rest of the sequence exactly; bytes left after it are
    // refused.
    if (extra.end != head.end) return QXGSS_MINOR_DER_ENCODING;
  }
  pHdr->version = values[0];
  pHdr->msgType = values[1];
  pHdr->flags = values[2];
  pHdr->fQOP = values[3];
  pHdr->ulMsgLength = values[4];
  pHdr->seqNumber = values[5];
  pHdr->isVersionSet = pHdr->isMsgTypeSet = pHdr->isFlagsSet = pHdr->isFQOPSet = 1;
  pHdr->isulMsgLengthSet = pHdr->isSeqNumberSet = 1;
  // The content length as received, so it includes the further element when there is one.
  pHdr->seqLength = head.nContent;
  *pOffset = head.end;
  return kOk;
}

namespace {

// Shared walk behind the copying and viewing decoders. The caller must supply pTokenHdr and a
// record whose flags and buffers are zero: a flag already set would be taken for a repeated
// element. The loop goes by tag number, so the known elements are accepted in whatever order they
// arrive. Whether the message and header were present at all is left to the caller.
OM_uint32 decodeWrapToken(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset, ASN1_WrapToken_struct* pToken,
                          bool fCopy) {
  if (!pIn || !pIn->value || !pOffset || !pToken || !pToken->pTokenHdr) return QXGSS_MINOR_INVALID_ARGUMENT;
  ElementHead outer;
  OM_uint32 status = peek(pIn, *pOffset, &outer);
  if (status != kOk) return status;
  if (outer.cls != kPrivate || !outer.fConstructed || outer.tag != QVEL_DER_WRAP_TAG || outer.nContent == 0)
    return QXGSS_MINOR_DER_ENCODING;
  const qxgss_buffer_desc view = bounded(pIn, outer.end);
  std::uint64_t at = outer.end - outer.nContent;
  while (at < outer.end) {
    ElementHead head;
    status = peek(&view, at, &head);
    if (status != kOk) return status;
    // Where to note the element's presence and where its octets go; pBuffer stays null for the
    // header alone, which selects the header decoder below.
    std::uint32_t* pfSet = nullptr;
    qxgss_buffer_desc* pBuffer = nullptr;
    // Only the tag number is looked at here. Class and form are checked by the decoder the element
    // is passed to.
    switch (head.tag) {
      case QVEL_DER_MESSAGE_TAG: pfSet = &pToken->isMessageBufferSet; pBuffer = &pToken->messageBuffer; break;
      case QVEL_DER_HEADER_TAG: pfSet = &pToken->isTokenHdrSet; break;
      case QVEL_DER_MAC_TAG: pfSet = &pToken->isMacBufferSet; pBuffer = &pToken->macBuffer; break;
      case QVEL_DER_AUTHTAG_TAG: pfSet = &pToken->isauthTagSet; pBuffer = &pToken->authTag; break;
      default:
        // An element of another kind is passed over only when it closes
        // the token.
        if (head.end != outer.end) return QXGSS_MINOR_DER_ENCODING;
        // Now equal to outer.end, so the continue leaves the loop.
        at = head.end;
        continue;
    }
    // Each element once: a second copy would be a second meaning.
    if (*pfSet) return QXGSS_MINOR_DER_ENCODING;
    // Both decoders read the head again from at and, on success, move at past the element, which
    // is what carries the loop forward.
    status = pBuffer ? decodeOctet(&view, head.tag, &at, pBuffer, fCopy)
                     : qvelcrypto_ASN1_Decode_TokenHeader(&view, &at, pToken->pTokenHdr);
    // With fCopy set, buffers decoded before the failure stay in the record and belong to the
    // caller, which has to release them.
    if (status != kOk) return status;
    *pfSet = 1;
  }
  // The full content length received, including an unknown closing element if one was passed over.
  pToken->seqLength = outer.nContent;
  *pOffset = outer.end;
  return kOk;
}

// The record of a token about to be written: the header's 16 bytes as
// the six INTEGERs, and the MAC and tag only when they hold bytes.
void recordOf(const qxgss_buffer_desc& message, const Qx2TokenHdr* pHdr, const qxgss_buffer_desc* pMac,
              const qxgss_buffer_desc* pTag, ASN1_TokenHeader_struct* pRecHdr, ASN1_WrapToken_struct* pToken) {
  // The token record points at this header record and borrows the message, MAC and tag buffers, so
  // all of them must outlive its use. Nothing is allocated and nothing needs releasing.
  ASN1_TokenHeader_struct& hdr = *pRecHdr;
  hdr = ASN1_TokenHeader_struct{};
  const unsigned char* p = pHdr->DoNotUse;
  // The four header bytes are signed bytes: a server's flags 0x84 is -124.
  hdr.version = static_cast<std::int8_t>(p[0]);
  hdr.msgType = static_cast<std::int8_t>(p[1]);
  hdr.flags = static_cast<std::int8_t>(p[2]);
  hdr.fQOP = static_cast<std::int8_t>(p[3]);
  // Goes through the signed 32-bit type, so a length field of 0x80000000 or more becomes a
  // negative INTEGER: 0xFFFFFFFF is encoded as -1. readWrapToken casts back to unsigned and
  // recovers the same 32 bits.
  hdr.ulMsgLength = static_cast<std::int32_t>(plat::getU32(p + 4));
  hdr.seqNumber = static_cast<std::int64_t>(plat::getU64(p + 8));
  hdr.isVersionSet = hdr.isMsgTypeSet = hdr.isFlagsSet = hdr.isFQOPSet = 1;
  hdr.isulMsgLengthSet = hdr.isSeqNumberSet = 1;

  ASN1_WrapToken_struct& token = *pToken;
  token = ASN1_WrapToken_struct{};
  // Set even when the message is empty, unlike the MAC and tag below: the token then carries a
  // message element without content.
  token.messageBuffer = message;
  token.isMessageBufferSet = 1;
  token.pTokenHdr = &hdr;
  token.isTokenHdrSet = 1;
  if (pMac && present(*pMac)) {
    token.macBuffer = *pMac;
    token.isMacBufferSet = 1;
  }
  if (pTag && present(*pTag)) {
    token.authTag = *pTag;
    token.isauthTagSet = 1;
  }
}

// Sizes that stand for the MAC and tag of a token not yet sealed; only
// their lengths are read.
qxgss_buffer_desc placeholder(std::uint64_t n) {
  static unsigned char s_b;
  // A nonzero n needs a non-null pointer or present() would drop the element from the size. Just
  // one byte stands behind it, so such a descriptor must never reach a step that reads the
  // content.
  return {static_cast<std::size_t>(n), n ? &s_b : nullptr};
}

}  // namespace

OM_uint32 qvelcrypto_ASN1_Decode_WrapToken(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset,
                                           ASN1_WrapToken_struct* pToken) {
  return decodeWrapToken(pIn, pOffset, pToken, true);
}

OM_uint32 qvelcrypto_ASN1_View_WrapToken(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset,
                                         ASN1_WrapToken_struct* pToken) {
  return decodeWrapToken(pIn, pOffset, pToken, false);
}

// Sizes a record built from placeholders, so the layout is known before the MAC and tag exist.
// Their lengths must be the final ones, because they feed into the outer length that precedes the
// message.
OM_uint32 Qvel_ASN1_SizeWrapToken(const Qx2TokenHdr* pHdr, std::uint64_t nMessage, std::uint64_t nMac,
                                  std::uint64_t nTag, std::uint64_t* pnTotal, std::uint64_t* pnMessageAt) {
  if (!pHdr || !pnTotal || !pnMessageAt) return QXGSS_MINOR_INVALID_ARGUMENT;
  ASN1_TokenHeader_struct hdr;
  ASN1_WrapToken_struct token;
  const qxgss_buffer_desc mac = placeholder(nMac), tag = placeholder(nTag);
  // The header must already hold its final values too: a sequence number that needs one more
  // content byte lengthens the token.
  recordOf(placeholder(nMessage), pHdr, &mac, &tag, &hdr, &token);
  std::uint64_t nTotal = 0;
  OM_uint32 status = qvelcrypto_ASN1_GetSize_EncodeWrapToken(&token, QVEL_DER_WRAP_TAG, &nTotal);
  if (status != kOk) return status;
  // The message is the first element, so just two heads lie before it. With 200 message bytes and
  // one-byte header values, no MAC and no tag, the message element is 3 + 200, the content 223 and
  // the outer head 3 bytes: the total is 226 and the message starts at offset 3 + 3 = 6.
  std::uint64_t nOuter = 0, nMessageHead = 0;
  status = gsspder2_GetLengthof_Header(QVEL_DER_WRAP_TAG, token.seqLength, &nOuter);
  if (status == kOk) status = gsspder2_GetLengthof_Header(QVEL_DER_MESSAGE_TAG, nMessage, &nMessageHead);
  if (status != kOk) return status;
  *pnTotal = nTotal;
  *pnMessageAt = nOuter + nMessageHead;
  return kOk;
}

OM_uint32 Qvel_ASN1_WriteWrapTokenAround(const Qx2TokenHdr* pHdr, std::uint64_t nMessage,
                                         const qxgss_buffer_desc* pMac, const qxgss_buffer_desc* pTag,
                                         qxgss_buffer_t pToken) {
  if (!pHdr || !pToken || !pToken->value) return QXGSS_MINOR_INVALID_ARGUMENT;
  ASN1_TokenHeader_struct hdr;
  ASN1_WrapToken_struct token;
  // The message is only a placeholder here, which is why the generic encoder cannot be used: it
  // would read the content through that pointer.
  recordOf(placeholder(nMessage), pHdr, pMac, pTag, &hdr, &token);
  std::uint64_t nTotal = 0;
  OM_uint32 status = qvelcrypto_ASN1_GetSize_EncodeWrapToken(&token, QVEL_DER_WRAP_TAG, &nTotal);
  if (status != kOk) return status;
  // Catches a header, MAC or tag whose encoded size differs from the one the buffer was laid out
  // for. It runs before the first write, so on a mismatch the buffer, with the message in it, is
  // unchanged.
  if (nTotal != pToken->length) return QXGSS_MINOR_INVALID_ARGUMENT;
  // The same elements as qvelcrypto_ASN1_Encode_WrapToken writes, with
  // the message's content passed over: it is already in place.
  std::uint64_t offset = 0;
  status = gsspder2_Encode_SEQUENCE(token.seqLength, QVEL_DER_WRAP_TAG, kImplicit, kPrivate, &offset, pToken);
  // Writes the message's identifier and length only, which leaves offset on the message's first
  // byte, the position Qvel_ASN1_SizeWrapToken reported.
  if (status == kOk)
    status = gsspder2_GenerateHeader(nMessage, false, QVEL_DER_MESSAGE_TAG, kPrivate, &offset, pToken);
  if (status != kOk) return status;
  // Compared by subtraction so that a very large nMessage cannot wrap the sum offset + nMessage.
  if (nMessage > nTotal - offset) return QXGSS_MINOR_INVALID_ARGUMENT;
  offset += nMessage;
  status = qvelcrypto_ASN1_Encode_TokenHeader(&hdr, QVEL_DER_HEADER_TAG, &offset, pToken);
  if (status == kOk && token.isMacBufferSet)
    status = gsspder2_Encode_OCTET(&token.macBuffer, QVEL_DER_MAC_TAG, kImplicit, kPrivate, &offset, pToken);
  if (status == kOk && token.isauthTagSet)
    status = gsspder2_Encode_OCTET(&token.authTag, QVEL_DER_AUTHTAG_TAG, kImplicit, kPrivate, &offset, pToken);
  // The size and write steps must agree to the byte; a shortfall would leave unwritten bytes
  // inside the token.
  if (status == kOk && offset != nTotal) status = QXGSS_MINOR_INVALID_ARGUMENT;
  return status;
}

OM_uint32 Qvel_ASN1_EncodeWrapToken(OM_uint32* pMinor, const qxgss_buffer_desc* pMessage, const Qx2TokenHdr* pHdr,
                                    const qxgss_buffer_desc* pMac, const qxgss_buffer_desc* pTag,
                                    qxgss_buffer_t pToken) {
  // Stores the minor status when the caller wants it and gives the matching major status, so each
  // failing return is a single expression.
  auto fail = [pMinor](OM_uint32 status) {
    if (pMinor) *pMinor = status;
    return GSS_S_FAILURE;
  };
  // A null message pointer is accepted with length zero. pMac and pTag may be null, which recordOf
  // treats like empty buffers.
  if (!pMessage || !pHdr || !pToken || (pMessage->length && !pMessage->value))
    return fail(QXGSS_MINOR_INVALID_ARGUMENT);
  ASN1_TokenHeader_struct hdr;
  ASN1_WrapToken_struct token;
  recordOf(*pMessage, pHdr, pMac, pTag, &hdr, &token);
  std::uint64_t nTotal = 0;
  OM_uint32 status = qvelcrypto_ASN1_GetSize_EncodeWrapToken(&token, QVEL_DER_WRAP_TAG, &nTotal);
  if (status != kOk) return fail(status);
  // Every byte is written below (checked by the final offset).
  qxgss_buffer_desc out{static_cast<std::size_t>(nTotal), std::malloc(nTotal ? nTotal : 1)};
  if (!out.value) return fail(QXGSS_MINOR_NO_MEMORY);
  std::uint64_t offset = 0;
  status = qvelcrypto_ASN1_Encode_WrapToken(&token, QVEL_DER_WRAP_TAG, &offset, &out);
  // The block is still owned here, so it is freed on either kind of failure. *pToken is assigned
  // only after this check and keeps its old value otherwise.
  if (status != kOk || offset != nTotal) {
    std::free(out.value);
    return fail(status != kOk ? status : QXGSS_MINOR_INVALID_ARGUMENT);
  }
  *pToken = out;
  if (pMinor) *pMinor = kOk;
  return GSS_S_COMPLETE;
}

namespace {

// Common body of the copying and viewing readers. The output descriptors are overwritten without
// releasing what they held, and only once the whole token has been accepted.
OM_uint32 readWrapToken(OM_uint32* pMinor, qxgss_buffer_t pMessage, Qx2TokenHdr* pHdr, qxgss_buffer_t pMac,
                        qxgss_buffer_t pTag, const qxgss_buffer_desc* pToken, bool fCopy) {
  auto fail = [pMinor](OM_uint32 status) {
    if (pMinor) *pMinor = status;
    return GSS_S_FAILURE;
  };
  // The MAC and tag outputs are required even though their elements are optional; a missing
  // element gives an empty buffer, the same result as an element without content.
  if (!pMessage || !pHdr || !pMac || !pTag || !pToken || !pToken->value || !pToken->length)
    return fail(QXGSS_MINOR_INVALID_ARGUMENT);
  // The zeroed records matter: decodeWrapToken reads the flags to detect repeats, and elements
  // that never arrive must leave empty buffers.
  ASN1_TokenHeader_struct hdr{};
  ASN1_WrapToken_struct token{};
  token.pTokenHdr = &hdr;
  std::uint64_t offset = 0;
  OM_uint32 status = decodeWrapToken(pToken, &offset, &token, fCopy);
  // Well-formed DER is not enough: without a message or a header element there is no token to hand
  // on. An empty message element passes, since the flag counts and not the length.
  if (status == kOk && (!token.isMessageBufferSet || !token.isTokenHdrSet)) status = QXGSS_MINOR_DER_ENCODING;
  if (status != kOk) {
    // Nothing half-decoded reaches the caller.
    if (fCopy) {
      // Only copies belong to the record. In viewing mode the buffers point into the caller's
      // token, so this cleanup is skipped.
      OM_uint32 ignored = 0;
      gssp_release_buffer(&ignored, &token.messageBuffer);
      gssp_release_buffer(&ignored, &token.macBuffer);
      gssp_release_buffer(&ignored, &token.authTag);
    }
    return fail(status);
  }
  unsigned char* p = pHdr->DoNotUse;
  std::memset(p, 0, QX2_TOKEN_HDR_LEN);
  // The casts undo the sign extension of recordOf: flags decoded as -124 become 0x84 again, so
  // header bytes encoded there come back unchanged.
  p[0] = static_cast<unsigned char>(hdr.version);
  p[1] = static_cast<unsigned char>(hdr.msgType);
  p[2] = static_cast<unsigned char>(hdr.flags);
  p[3] = static_cast<unsigned char>(hdr.fQOP);
  plat::putU32(p + 4, static_cast<std::uint32_t>(hdr.ulMsgLength));
  plat::putU64(p + 8, static_cast<std::uint64_t>(hdr.seqNumber));
  *pMessage = token.messageBuffer;
  *pMac = token.macBuffer;
  *pTag = token.authTag;
  if (pMinor) *pMinor = kOk;
  return GSS_S_COMPLETE;
}

}  // namespace

OM_uint32 Qvel_ASN1_DecodeWrapToken(OM_uint32* pMinor, qxgss_buffer_t pMessage, Qx2TokenHdr* pHdr,
                                    qxgss_buffer_t pMac, qxgss_buffer_t pTag, const qxgss_buffer_desc* pToken) {
  return readWrapToken(pMinor, pMessage, pHdr, pMac, pTag, pToken, true);
}

OM_uint32 Qvel_ASN1_ViewWrapToken(OM_uint32* pMinor, qxgss_buffer_t pMessage, Qx2TokenHdr* pHdr,
                                  qxgss_buffer_t pMac, qxgss_buffer_t pTag, const qxgss_buffer_desc* pToken) {
  return readWrapToken(pMinor, pMessage, pHdr, pMac, pTag, pToken, false);
}
