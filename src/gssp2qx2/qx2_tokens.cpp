// Reading and laying out the QX2 context tokens.
#include "gssp2qx2/qx2_tokens.h"

#include "gssp2qx2/qx2_context.h"
#include "platform/bytes.h"

// Splits received context tokens into header, init message and key bytes, and lays out the same
// regions in a token to be sent. The three parsers first go through the common split and then
// apply the length rules of their own message. Nothing is copied out of the key area: the pointers
// handed back lead into the caller's token, which must outlive them.
OM_uint32 QX2_INT_BuildInputMessageStruct(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, bool fFirstToken,
                                          Qx2InputMessage* pOut) {
  if (pToken == nullptr || pOut == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  *pOut = Qx2InputMessage{};
  // A first token has an init message after the header, and a later one goes straight on to the
  // key bytes. Checking against this minimum covers the fixed-part reads below.
  const std::size_t nFixed = fFirstToken ? QX2_FIRST_TOKEN_FIXED : QX2_HDR_LENGTH;
  if (pToken->value == nullptr || pToken->length < nFixed) {
    return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
  }
  const auto* p = static_cast<const unsigned char*>(pToken->value);
  // A refused header is recorded, not returned as an error. The length check is then skipped and
  // Capabilities keeps its initial value, so it is for the calling parser to decide.
  pOut->fHdrAccepted = QX2_INT_ExtractHeader_f(p, &pOut->Hdr) == QVEL_S_SUCCESS;
  if (pOut->fHdrAccepted) {
    // The length the header declares must lie inside the token.
    if (QX2_INT_GetMsgLength(&pOut->Hdr) > pToken->length - QX2_HDR_LENGTH) {
      return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
    }
    pOut->Capabilities = plat::getU32(p + 8);
  }
  if (fFirstToken) QX2_INT_GetInitMsg(p + QX2_HDR_LENGTH, &pOut->InitMsg);
  pOut->pKeys = p + nFixed;
  pOut->cbKeys = pToken->length - nFixed;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Sets pointers only and checks no size: the caller must already have allocated a buffer that
// holds the fixed part and the keys. Without an init message, pInitMsg is null and the keys follow
// the header directly.
void QX2_INT_BuildOutputMessageStruct(qxgss_buffer_t pToken, bool fClientOrFirst, Qx2OutputMessage* pOut) {
  auto* p = static_cast<unsigned char*>(pToken->value);
  pOut->pTokenHdr = p;
  pOut->pInitMsg = fClientOrFirst ? p + QX2_HDR_LENGTH : nullptr;
  pOut->pKeys = p + (fClientOrFirst ? QX2_FIRST_TOKEN_FIXED : QX2_HDR_LENGTH);
}

OM_uint32 QX2_INT_ParseServerKeys(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, Qx2ServerKeys* pOut) {
  *pOut = Qx2ServerKeys{};
  Qx2InputMessage in;
  OM_uint32 major = QX2_INT_BuildInputMessageStruct(pMinor, pToken, true, &in);
  if (major != GSS_S_COMPLETE) return major;
  // A header that fails the check carries no capability word the client
  // could act on: the token is not the server's answer.
  if (!in.fHdrAccepted || QX2_INT_GetMsgType(&in.Hdr) != 2 || QX2_INT_GetByteVar(&in.Hdr) != 1 ||
      QX2_INT_GetClientOrServer(&in.Hdr) != 1) {
    return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
  }
  const InitMsg_struct& m = in.InitMsg;
  // P, G and the public key are numbers of P's width.
  if (m.cbPKeyLength == 0 || m.cbGKeyLength != m.cbPKeyLength || m.cbPublicKey != m.cbPKeyLength) {
    return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
  }
  // Without the four-QOP capability the declared parcel length is ignored, and pParcel ends up
  // null.
  const std::uint32_t cbParcel = (in.Capabilities & QX2_CAP_FOUR_QOPS) ? m.cbParcelLength : 0;
  // Summed in 64 bits because the lengths come from the peer: three of 0x60000000 make
  // 0x120000000, which 32 bits would cut to 0x20000000 and might let through.
  const std::uint64_t cbNeeded = std::uint64_t{m.cbPKeyLength} + m.cbGKeyLength + m.cbPublicKey + cbParcel;
  if (cbNeeded > in.cbKeys) return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
  pOut->Capabilities = in.Capabilities;
  pOut->InitMsg = m;
  // The parts lie back to back. With a 256-byte P, G starts at 256, the public key at 512 and the
  // parcel at 768. The output is filled only now, after all checks, so a failed parse leaves it
  // cleared.
  pOut->pP = in.pKeys;
  pOut->pG = pOut->pP + m.cbPKeyLength;
  pOut->pPublicKey = pOut->pG + m.cbGKeyLength;
  pOut->pParcel = cbParcel != 0 ? pOut->pPublicKey + m.cbPublicKey : nullptr;
  pOut->cbParcel = cbParcel;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_INT_ParseClientHello(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, Qx2ClientHello* pOut) {
  *pOut = Qx2ClientHello{};
  Qx2InputMessage in;
  OM_uint32 major = QX2_INT_BuildInputMessageStruct(pMinor, pToken, true, &in);
  if (major != GSS_S_COMPLETE) return major;
  const std::uint32_t cbParcel = in.InitMsg.cbParcelLength;
  if (cbParcel > in.cbKeys) return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
  // Passed on for the caller to judge, whereas QX2_INT_ParseServerKeys refuses such a token
  // itself.
  pOut->fHdrAccepted = in.fHdrAccepted;
  pOut->Capabilities = in.Capabilities;
  pOut->InitMsg = in.InitMsg;
  pOut->pParcel = cbParcel != 0 ? in.pKeys : nullptr;
  pOut->cbParcel = cbParcel;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// This token has no init message to declare a key width, so the caller supplies it. With 300 key
// bytes and a width of 256, the wrap token is the last 44; with exactly 256 it is empty and the
// parse still succeeds.
OM_uint32 QX2_INT_ParseClientKey(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, std::uint32_t cbPKeySize,
                                 Qx2ClientKey* pOut) {
  *pOut = Qx2ClientKey{};
  Qx2InputMessage in;
  OM_uint32 major = QX2_INT_BuildInputMessageStruct(pMinor, pToken, false, &in);
  if (major != GSS_S_COMPLETE) return major;
  if (cbPKeySize == 0 || in.cbKeys < cbPKeySize) return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
  pOut->pPublicKey = in.pKeys;
  pOut->pWrapToken = in.pKeys + cbPKeySize;
  pOut->cbWrapToken = in.cbKeys - cbPKeySize;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}
