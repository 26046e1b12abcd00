// The JWT context tokens through the ASN.1 handle codec. Every child is
// found by its tag, whatever the order it arrives in; every byte string
// read from the server is a fresh copy whose length the codec has already
// checked against the token.
#include "gssp2jwt/jwt_tokens.h"

#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt.h"
#include "qxgss/gsspasn.h"
#include "qxgss/qxgss_status.h"

namespace {

// These three are the outer tags of the context tokens, and a reader tells the tokens apart by
// them. The numbers below repeat because a tag has to be unique only among the elements of one
// sequence.
constexpr std::uint32_t kTagClientInfo = 0;
constexpr std::uint32_t kTagServerInfo = 1;
constexpr std::uint32_t kTagEncryptedJwt = 2;
// Also an outer tag, equal to that of the client info token. The tag alone cannot tell the two
// apart; the place where the bytes are found has to.
constexpr std::uint32_t kTagPayload = 0;
// Header and key exchange are children of a context token, so their tags 0 and 1 do not clash with
// the outer ones.
constexpr std::uint32_t kTagHeader = 0;
constexpr std::uint32_t kTagKeyExchange = 1;
// Counted inside the key exchange sequence, where tag 0 is the type byte.
constexpr std::uint32_t kTagDHParams = 1;

// Returns the major status so that callers can store the minor code and leave in one statement.
OM_uint32 failure(OM_uint32* pMinor, OM_uint32 minor) {
  if (pMinor != nullptr) *pMinor = minor;
  return GSS_S_FAILURE;
}

// Both a pointer and a length are needed. This is stricter than the argument checks of the two
// token encoders, which refuse a buffer only when both are missing.
bool hasBytes(const qxgss_buffer_desc& b) { return b.value != nullptr && b.length != 0; }
bool hasBytes(const gssp_keystring_desc& k) { return k.Data != nullptr && k.Length != 0; }

// The capability word travels with its four bytes reversed.
std::uint32_t reverseBytes(std::uint32_t v) {
  // Applying it twice gives the value back, so encoder and decoder share it. For example 0x15
  // becomes 0x15000000, and that becomes 0x15 again.
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// The codec's byte item is passed as a signed value. The cast keeps the bits, so 0x80 goes in as
// -128 and getByte turns it back into 0x80.
OM_uint32 putByte(gsspasn_encoding_t h, std::uint32_t tag, std::uint8_t b) {
  const auto v = static_cast<std::int8_t>(b);
  return gsspasn_put_encode_item(h, tag, GSSPASN_QXGSS_TYPE_BYTE, &v);
}

// The descriptor only borrows the caller's bytes for the call; nothing is copied or freed here.
// The cast is there because the descriptor has no const pointer.
OM_uint32 putBuffer(gsspasn_encoding_t h, std::uint32_t tag, const void* p, std::size_t n) {
  const qxgss_buffer_desc b{n, const_cast<void*>(p)};
  return gsspasn_put_encode_item(h, tag, GSSPASN_QXGSS_TYPE_BUFFER, &b);
}

// Each step runs only if the one before succeeded. After a failure the sequence is left open on
// purpose of the caller's clean-up: encodeToken closes whatever is still open.
OM_uint32 encodeTokenHeader(std::uint32_t tag, const TokenHeader_desc& hdr, gsspasn_encoding_t h) {
  OM_uint32 s = gsspasn_start_encode_sequence(h, tag);
  if (s == QXGSS_MINOR_SUCCESS) s = putByte(h, 0, hdr.version);
  if (s == QXGSS_MINOR_SUCCESS) s = putByte(h, 1, hdr.msgType);
  if (s == QXGSS_MINOR_SUCCESS) s = putByte(h, 2, hdr.clientOrServer);
  if (s == QXGSS_MINOR_SUCCESS) {
    const auto caps = static_cast<std::int32_t>(reverseBytes(hdr.capabilities));
    s = gsspasn_put_encode_item(h, 3, GSSPASN_QXGSS_TYPE_INT32, &caps);
  }
  if (s == QXGSS_MINOR_SUCCESS) s = putByte(h, 4, hdr.requestFlags);
  if (s == QXGSS_MINOR_SUCCESS) s = gsspasn_stop_encode_sequence(h, tag);
  return s;
}

// For a type other than DIFFIE_HELLMAN the sequence holds the type byte alone, and
// decodeKeyExchangeParams likewise stops after that byte.
OM_uint32 encodeKeyExchangeParams(std::uint32_t tag, const KeyExchageParamsDescStruct& kx, gsspasn_encoding_t h) {
  OM_uint32 s = gsspasn_start_encode_sequence(h, tag);
  if (s == QXGSS_MINOR_SUCCESS) s = putByte(h, 0, kx.KeyExchangeType);
  if (s == QXGSS_MINOR_SUCCESS && kx.KeyExchangeType == DIFFIE_HELLMAN) {
    s = gsspasn_start_encode_sequence(h, kTagDHParams);
    // The position in this array is the element's tag: P 0, G 1, public key 2. Changing the order
    // would change the wire format.
    const gssp_keystring_desc* items[] = {&kx.DHParams.P, &kx.DHParams.G, &kx.DHParams.PeerPublicKey};
    for (std::uint32_t i = 0; i < 3 && s == QXGSS_MINOR_SUCCESS; ++i) {
      // An empty value is left out, not sent with length zero. A client token with just a public
      // key therefore holds the single element [2], and the tags of the others do not shift.
      if (hasBytes(*items[i])) s = putBuffer(h, i, items[i]->Data, items[i]->Length);
    }
    if (s == QXGSS_MINOR_SUCCESS) s = gsspasn_stop_encode_sequence(h, kTagDHParams);
  }
  if (s == QXGSS_MINOR_SUCCESS) s = gsspasn_stop_encode_sequence(h, tag);
  return s;
}

// Opens an implicit-tagging handle, lets `body` write the elements inside
// the outer sequence and closes the handle into pOut; on any failure the
// handle is closed without output and pOut stays empty.
template <typename Body>
OM_uint32 encodeToken(OM_uint32* pMinor, std::uint32_t outerTag, qxgss_buffer_t pOut, Body body) {
  gsspasn_encoding_t h = nullptr;
  OM_uint32 s = gsspasn_open_encode_handle(&h);
  if (s != QXGSS_MINOR_SUCCESS) return failure(pMinor, s);
  // Tagging is set before the first sequence is opened, so that the outer tag is written under it
  // as well.
  s = gsspasn_set_encode_tagging(h, GSSP_TAGGING_IMPLICIT);
  if (s == QXGSS_MINOR_SUCCESS) s = gsspasn_start_encode_sequence(h, outerTag);
  if (s == QXGSS_MINOR_SUCCESS) s = body(h);
  if (s == QXGSS_MINOR_SUCCESS) s = gsspasn_stop_encode_sequence(h, outerTag);
  if (s == QXGSS_MINOR_SUCCESS) {
    // This close produces the finished token. If it fails, the handle is closed once more without
    // output, and the caller gets an empty buffer and the status of the first close.
    s = gsspasn_close_encode_handle(&h, pOut);
    if (s != QXGSS_MINOR_SUCCESS) {
      gsspasn_close_encode_handle(&h, nullptr);
      *pOut = qxgss_buffer_desc{0, nullptr};
      return failure(pMinor, s);
    }
    if (pMinor != nullptr) *pMinor = s;
    return GSS_S_COMPLETE;
  }
  // A sequence may still be open: close the remaining ones so that the
  // handle can be freed without output.
  for (int i = 0; i < GSSPASN_MAX_OPEN_SEQUENCES + 1 && h != nullptr && h->top >= 0; ++i) {
    // Each round closes the innermost open sequence, which h->top points at. The result is ignored
    // so that s keeps the error that started the clean-up, and the loop bound ends it even if top
    // does not go down.
    gsspasn_stop_encode_sequence(h, h->internal_handles[h->top].seq_id);
  }
  gsspasn_close_encode_handle(&h, nullptr);
  return failure(pMinor, s);
}

// *pOut is written on success only, so a missing element leaves the earlier value in place.
OM_uint32 getByte(gsspasn_decoding_t h, std::uint32_t tag, std::uint8_t* pOut) {
  std::int8_t v = 0;
  OM_uint32 s = gsspasn_get_decode_item(h, tag, GSSPASN_QXGSS_TYPE_BYTE, &v);
  if (s == QXGSS_MINOR_SUCCESS) *pOut = static_cast<std::uint8_t>(v);
  return s;
}

// Hands the block that the codec allocated over to *pOut without another copy. *pOut must be
// zeroed or own a malloc block, because its old data is freed.
OM_uint32 getKey(gsspasn_decoding_t h, std::uint32_t tag, gssp_keystring_desc* pOut) {
  qxgss_buffer_desc b{0, nullptr};
  OM_uint32 s = gsspasn_get_decode_item(h, tag, GSSPASN_QXGSS_TYPE_BUFFER, &b);
  if (s != QXGSS_MINOR_SUCCESS) return s;
  // The key length field has 32 bits. Without this test a length of 0x100000000 would be cut to 0
  // while the block stayed large.
  if (b.length > 0xffffffffu) {
    std::free(b.value);
    return QXGSS_MINOR_INVALID_ARGUMENT;
  }
  // The old key goes only after the new one has passed its checks, so a failed read leaves *pOut
  // usable.
  std::free(pOut->Data);
  pOut->Data = static_cast<unsigned char*>(b.value);
  pOut->Length = static_cast<std::uint32_t>(b.length);
  return s;
}

// Clearing the descriptor makes a second call harmless, since freeing a null pointer does nothing.
void freeKey(gssp_keystring_desc* k) {
  std::free(k->Data);
  *k = gssp_keystring_desc{0, nullptr};
}

}  // namespace

OM_uint32 Jwt_EncodeClientInfoToken(OM_uint32* pMinor, const ClientInfoTokenDescStruct& token, qxgss_buffer_t pOut) {
  if (pOut == nullptr || (token.CipherSuite.value == nullptr && token.CipherSuite.length == 0)) {
    return failure(pMinor, JWT_E_INVALID_ARGUMENT);
  }
  *pOut = qxgss_buffer_desc{0, nullptr};
  // The body captures the token by reference. That holds because encodeToken runs it before
  // returning and does not keep it.
  return encodeToken(pMinor, kTagClientInfo, pOut, [&](gsspasn_encoding_t h) {
    OM_uint32 s = encodeTokenHeader(kTagHeader, token.TokenHeader, h);
    if (s == QXGSS_MINOR_SUCCESS) s = putBuffer(h, 1, token.CipherSuite.value, token.CipherSuite.length);
    return s;
  });
}

OM_uint32 Jwt_EncodeEncryptedJwt(OM_uint32* pMinor, const EncryptedJwtTokenDescStruct& token, qxgss_buffer_t pOut) {
  const DHParamsDescStruct& dh = token.KeyExchangeParams.DHParams;
  // For Diffie-Hellman a public key is demanded, while P and G may be empty because the encoder
  // leaves them out. For other types the key is not looked at.
  if (pOut == nullptr || (token.EncryptedPayload.value == nullptr && token.EncryptedPayload.length == 0) ||
      (token.KeyExchangeParams.KeyExchangeType == DIFFIE_HELLMAN && dh.PeerPublicKey.Data == nullptr &&
       dh.PeerPublicKey.Length == 0)) {
    return failure(pMinor, JWT_E_INVALID_ARGUMENT);
  }
  *pOut = qxgss_buffer_desc{0, nullptr};
  return encodeToken(pMinor, kTagEncryptedJwt, pOut, [&](gsspasn_encoding_t h) {
    OM_uint32 s = encodeTokenHeader(kTagHeader, token.TokenHeader, h);
    if (s == QXGSS_MINOR_SUCCESS) s = encodeKeyExchangeParams(kTagKeyExchange, token.KeyExchangeParams, h);
    if (s == QXGSS_MINOR_SUCCESS) s = putBuffer(h, 2, token.EncryptedPayload.value, token.EncryptedPayload.length);
    return s;
  });
}

OM_uint32 JWT_EncodeEncryptedPayload(OM_uint32* pMinor, const qxgss_buffer_desc* pToken,
                                     const qxgss_buffer_desc* pExtLogData, qxgss_buffer_t pOut) {
  // The token must have both a pointer and a length here, while the extra logon data is optional
  // and may be null.
  if (pOut == nullptr || pToken == nullptr || !hasBytes(*pToken)) return failure(pMinor, JWT_E_INVALID_ARGUMENT);
  *pOut = qxgss_buffer_desc{0, nullptr};
  return encodeToken(pMinor, kTagPayload, pOut, [&](gsspasn_encoding_t h) {
    OM_uint32 s = putBuffer(h, 0, pToken->value, pToken->length);
    // Missing or empty extra data produces no element [1] at all, so the payload then holds the
    // token alone.
    if (s == QXGSS_MINOR_SUCCESS && pExtLogData != nullptr && hasBytes(*pExtLogData)) {
      s = putBuffer(h, 1, pExtLogData->value, pExtLogData->length);
    }
    return s;
  });
}

namespace {

// All five fields are required: the first one that cannot be read ends the function with its
// status. Fields read before that stay in *pOut.
OM_uint32 decodeTokenHeader(gsspasn_decoding_t h, TokenHeader_desc* pOut) {
  gsspasn_decoding_t hdr = nullptr;
  std::uint32_t n = 0;
  OM_uint32 s = gsspasn_get_decode_sequence(h, kTagHeader, &hdr, &n);
  if (s != QXGSS_MINOR_SUCCESS) return s;
  // An empty sequence gets its own minor code, which tells it apart from a header that lacks one
  // field.
  if (n == 0) return JWT_E_EMPTY_TOKEN_HEADER;
  if ((s = getByte(hdr, 0, &pOut->version)) != QXGSS_MINOR_SUCCESS) return s;
  if ((s = getByte(hdr, 1, &pOut->msgType)) != QXGSS_MINOR_SUCCESS) return s;
  if ((s = getByte(hdr, 2, &pOut->clientOrServer)) != QXGSS_MINOR_SUCCESS) return s;
  std::int32_t caps = 0;
  if ((s = gsspasn_get_decode_item(hdr, 3, GSSPASN_QXGSS_TYPE_INT32, &caps)) != QXGSS_MINOR_SUCCESS) return s;
  // Undoes the reversal made by the sender, so the rest of the code can test the capability bits
  // in host form.
  pOut->capabilities = reverseBytes(static_cast<std::uint32_t>(caps));
  return getByte(hdr, 4, &pOut->requestFlags);
}

OM_uint32 decodeDHParams(gsspasn_decoding_t h, DHParamsDescStruct* pOut) {
  gsspasn_decoding_t dh = nullptr;
  std::uint32_t n = 0;
  OM_uint32 s = gsspasn_get_decode_sequence(h, kTagDHParams, &dh, &n);
  if (s != QXGSS_MINOR_SUCCESS) return s;
  if (n == 0) return JWT_E_EMPTY_DH_PARAMS;
  // P and G may be absent (the client sends neither); the key may not.
  s = getKey(dh, 0, &pOut->P);
  // Only a missing tag is forgiven, and then P keeps its earlier value. Any other error, such as a
  // malformed element, still ends the decoding. G below follows the same rule.
  if (s != QXGSS_MINOR_SUCCESS && s != QXGSS_MINOR_ASN_TAG_NOT_FOUND) return s;
  s = getKey(dh, 1, &pOut->G);
  if (s != QXGSS_MINOR_SUCCESS && s != QXGSS_MINOR_ASN_TAG_NOT_FOUND) return s;
  return getKey(dh, 2, &pOut->PeerPublicKey);
}

// fServerToken adds the demand for P and G, which decodeDHParams by itself lets pass.
OM_uint32 decodeKeyExchangeParams(std::uint32_t tag, gsspasn_decoding_t h, KeyExchageParamsDescStruct* pOut,
                                  bool fServerToken) {
  gsspasn_decoding_t kx = nullptr;
  std::uint32_t n = 0;
  OM_uint32 s = gsspasn_get_decode_sequence(h, tag, &kx, &n);
  if (s != QXGSS_MINOR_SUCCESS) return s;
  if (n == 0) return JWT_E_EMPTY_KEY_EXCHANGE;
  if ((s = getByte(kx, 0, &pOut->KeyExchangeType)) != QXGSS_MINOR_SUCCESS) return s;
  // Other types carry no DH sequence to read, so success here means that just the type was filled
  // in.
  if (pOut->KeyExchangeType != DIFFIE_HELLMAN) return QXGSS_MINOR_SUCCESS;
  if ((s = decodeDHParams(kx, &pOut->DHParams)) != QXGSS_MINOR_SUCCESS) return s;
  const DHParamsDescStruct& dh = pOut->DHParams;
  // An element may be present with length zero, which getKey accepts, so the contents are checked
  // once more. Example: a server token holding only [2] passes decodeDHParams, but its P is empty
  // and it is refused here with the code for a missing tag.
  if ((fServerToken && (!hasBytes(dh.P) || !hasBytes(dh.G))) || !hasBytes(dh.PeerPublicKey)) {
    return QXGSS_MINOR_ASN_TAG_NOT_FOUND;
  }
  return QXGSS_MINOR_SUCCESS;
}

}  // namespace

// *pOut must be zeroed or hold an earlier decoded token, because old blocks are freed when new
// ones replace them. A zeroed structure also matters for the P and G test, which would otherwise
// see the values of the earlier token.
OM_uint32 Jwt_DecodeServerInfoToken(OM_uint32* pMinor, const qxgss_buffer_desc* pIn, ServerInfoTokenDescStruct* pOut) {
  if (pIn == nullptr || pOut == nullptr || (pIn->length != 0 && pIn->value == nullptr)) {
    return failure(pMinor, JWT_E_INVALID_ARGUMENT);
  }
  gsspasn_decoding_t root = nullptr;
  OM_uint32 s = gsspasn_open_decode_handle(&root, pIn);
  if (s != QXGSS_MINOR_SUCCESS) {
    // The handle may be set even though opening failed, so it is closed before the error is
    // returned.
    if (root != nullptr) gsspasn_close_decode_handle(&root);
    return failure(pMinor, s);
  }
  s = gsspasn_set_decode_tagging(root, GSSP_TAGGING_IMPLICIT);
  gsspasn_decoding_t top = nullptr;
  std::uint32_t n = 0;
  // From here on s carries the first error through the remaining steps, so that all paths meet at
  // the one close of the root handle.
  if (s == QXGSS_MINOR_SUCCESS) s = gsspasn_get_top_decode_sequence(root, kTagServerInfo, &top, &n);
  if (s == QXGSS_MINOR_SUCCESS && n == 0) s = JWT_E_EMPTY_SERVER_INFO;
  if (s == QXGSS_MINOR_SUCCESS) s = decodeTokenHeader(top, &pOut->TokenHeader);
  if (s == QXGSS_MINOR_SUCCESS) s = decodeKeyExchangeParams(kTagKeyExchange, top, &pOut->KeyExchangeParams, true);
  if (s == QXGSS_MINOR_SUCCESS) {
    // The parcel is read into a local descriptor first, so *pOut is not touched until the length
    // is known to fit its 32-bit field.
    qxgss_buffer_desc parcel{0, nullptr};
    s = gsspasn_get_decode_item(top, 2, GSSPASN_QXGSS_TYPE_BUFFER, &parcel);
    if (s == QXGSS_MINOR_SUCCESS && parcel.length > 0xffffffffu) {
      std::free(parcel.value);
      s = QXGSS_MINOR_INVALID_ARGUMENT;
    } else if (s == QXGSS_MINOR_SUCCESS) {
      std::free(pOut->QOPParcel.qopparcel);
      pOut->QOPParcel.qopparcel = parcel.value;
      pOut->QOPParcel.length = static_cast<std::uint32_t>(parcel.length);
    }
  }
  // The top and nested handles come from root, so it is closed only after the last read. The byte
  // strings in *pOut are separate blocks and outlive it.
  gsspasn_close_decode_handle(&root);
  if (s != QXGSS_MINOR_SUCCESS) return failure(pMinor, s);
  if (pMinor != nullptr) *pMinor = s;
  return GSS_S_COMPLETE;
}

// With a null argument nothing is taken over, and the caller still owns the cipher suites.
void JWT_INT_PrepareClientInfoToken(qxgss_buffer_desc* pCipherSuites, std::uint8_t requestFlags,
                                    ClientInfoTokenDescStruct* pOut) {
  if (pCipherSuites == nullptr || pOut == nullptr) return;
  // This clears without freeing, so *pOut must not own a block when it is passed in.
  std::memset(pOut, 0, sizeof *pOut);
  // The descriptor is moved: the source is emptied next, so that just one side releases the block.
  pOut->CipherSuite = *pCipherSuites;
  *pCipherSuites = qxgss_buffer_desc{0, nullptr};
  pOut->TokenHeader = TokenHeader_desc{1, 1, 0, JWT_CLIENT_INFO_CAPABILITIES, requestFlags};
}

// Unlike the client info preparer this does not clear *pOut, which must arrive initialised: its
// old public key is freed, and its payload is overwritten without a release.
void JWT_INT_PrepareEncryptedJwtToken(qxgss_buffer_desc* pEncryptedPayload, std::uint8_t requestFlags,
                                      KeyExchageParamsDescStruct* pParams, EncryptedJwtTokenDescStruct* pOut) {
  if (pEncryptedPayload == nullptr || pParams == nullptr || pOut == nullptr) return;
  // Version 3 with message type 1: the server reads it so.
  pOut->TokenHeader = TokenHeader_desc{3, 1, 0, JWT_ENCRYPTED_JWT_CAPABILITIES, requestFlags};
  // Only the client's public key moves into the token. P and G stay with pParams, whose owner
  // still has to release them.
  if (pParams->KeyExchangeType == DIFFIE_HELLMAN) {
    freeKey(&pOut->KeyExchangeParams.DHParams.PeerPublicKey);
    pOut->KeyExchangeParams.DHParams.PeerPublicKey = pParams->DHParams.PeerPublicKey;
    // Without this the key would be freed twice, once with the token and once with pParams.
    pParams->DHParams.PeerPublicKey = gssp_keystring_desc{0, nullptr};
  }
  pOut->EncryptedPayload = *pEncryptedPayload;
  *pEncryptedPayload = qxgss_buffer_desc{0, nullptr};
}

// The type is not consulted, since freeing an empty key does nothing. The type byte itself keeps
// its value.
void JWT_INT_FreeKeyExchangeParams(KeyExchageParamsDescStruct* p) {
  if (p == nullptr) return;
  freeKey(&p->DHParams.PeerPublicKey);
  freeKey(&p->DHParams.P);
  freeKey(&p->DHParams.G);
}

void JWT_INT_FreeClientInfoToken(ClientInfoTokenDescStruct* p) {
  if (p == nullptr) return;
  gssp_release_buffer(nullptr, &p->CipherSuite);
}

void JWT_INT_FreeServerInfoToken(ServerInfoTokenDescStruct* p) {
  if (p == nullptr) return;
  std::free(p->QOPParcel.qopparcel);
  // Resetting the parcel lets the structure be released again or reused for another decode.
  p->QOPParcel = gssp_qop_parcel_desc{0, nullptr};
  JWT_INT_FreeKeyExchangeParams(&p->KeyExchangeParams);
}

// Releases the payload and any keys the token took over in JWT_INT_PrepareEncryptedJwtToken. The
// header holds plain values and needs no release.
void JWT_INT_FreeEncryptedJWTToken(EncryptedJwtTokenDescStruct* p) {
  if (p == nullptr) return;
  gssp_release_buffer(nullptr, &p->EncryptedPayload);
  JWT_INT_FreeKeyExchangeParams(&p->KeyExchangeParams);
}
