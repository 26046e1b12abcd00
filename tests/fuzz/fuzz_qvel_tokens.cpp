// Every received token of the qvel layer on any octets: the 16-byte header
// check and its accessors, the legacy unwrap (trailer taken from the last
// 16 bytes), the DER wrap token's decoder followed by the DER unwrap, and
// MIC verification. States are keyed once with a fixed key, one per cipher
// mode and capability set.
//
// Input: byte 0 picks the reader (mod 4), byte 1 the mode (mod 9) and the
// capability set (/ 9 mod 3); the rest is the token. For MICs the first
// byte of the rest is the message length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algapi/algapi.h"
#include "qvel/qvelcrypto.h"
#include "qxgss/gsspapi.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

constexpr ALG_uint32 kModes[] = {ALG_MODE_CBC, ALG_MODE_CFB, ALG_MODE_ECB,     ALG_MODE_OFB,  ALG_MODE_GCM,
                                 ALG_MODE_CCM, ALG_MODE_CTR, ALG_MODE_AEADGCM, ALG_MODE_GCM96};
constexpr std::uint32_t kCaps[] = {0x00, 0x01, 0x15};

QvelSecCtx_t stateFor(unsigned sel) {
  static QvelSecCtx_t s_states[9][3] = {};
  const unsigned m = sel % 9, c = (sel / 9) % 3;
  if (!s_states[m][c]) {
    AlgINIT_InitializeLibrary(nullptr);
    // Kept for the whole process, as the runs share them.
    static AlgQOP s_qops[9];
    s_qops[m] = AlgQOP{1, ALG_CIPHER_AES, ALG_DIGEST_SHA256, 128, kModes[m], ALG_PADDING_PKCS5, 0, 0};
    AlgCtx ctx = AlgINIT_AllocateContext(&s_qops[m], nullptr);
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0x40 + i);
    check(ctx && AlgCIPHER_InitializeContext(ctx, &s_qops[m], key, 32, nullptr) &&
          AlgDIGEST_SetKeyInDigestCtx(ctx, &s_qops[m], key, 32, nullptr));
    qxgss_buffer_desc secret{32, key};
    check(QvelSecCtx_init_f(nullptr, nullptr, ctx, &s_qops[m], &secret, kCaps[c], &s_states[m][c]) ==
          GSS_S_COMPLETE);
  }
  return s_states[m][c];
}

void readHeader(const std::vector<std::uint8_t>& in) {
  if (in.size() < 16) return;
  Qx2TokenHdr h{};
  if (QX2_INT_ExtractHeader_f(in.data(), &h) != QVEL_SUCCESS) return;
  (void)QX2_INT_GetFlags(&h);
  (void)QX2_INT_GetQOP(&h);
  (void)QX2_INT_GetMsgLength(&h);
  (void)QX2_INT_CheckTokenSequence(QX2_INT_GetSequenceNumber(&h), 7, 1, 1);
}

void legacyUnwrap(QvelSecCtx_t s, const std::vector<std::uint8_t>& in) {
  if (in.size() < 16) return;
  Qx2TokenHdr h{};
  if (QX2_INT_ExtractHeader_f(in.data() + in.size() - 16, &h) != QVEL_SUCCESS) return;
  qxgss_buffer_desc tok{in.size(), const_cast<std::uint8_t*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  if (qvel_generic_unwrap_f(nullptr, nullptr, s, &tok, &h, &out) == GSS_S_COMPLETE) {
    check(out.length <= in.size());
  } else {
    check(out.value == nullptr);
  }
  gssp_release_secure_buffer(nullptr, &out);
}

void derUnwrap(QvelSecCtx_t s, const std::vector<std::uint8_t>& in) {
  qxgss_buffer_desc tok{in.size(), in.empty() ? nullptr : const_cast<std::uint8_t*>(in.data())};
  qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr}, out{0, nullptr};
  Qx2TokenHdr h{};
  const bool fDecoded = Qvel_ASN1_DecodeWrapToken(nullptr, &msg, &h, &mac, &tag, &tok) == GSS_S_COMPLETE;
  if (fDecoded) {
    check(msg.length <= in.size() && mac.length <= in.size() && tag.length <= in.size());
    if (qvel_generic_new_unwrap_f(nullptr, nullptr, s, &msg, &h, &tag, &mac, &out) == GSS_S_COMPLETE)
      check(out.length <= msg.length);
    else
      check(out.value == nullptr);
  } else {
    check(msg.value == nullptr && mac.value == nullptr && tag.value == nullptr);
  }
  // Read in place: the same verdict, the same parts, all inside the token.
  qxgss_buffer_desc vmsg{0, nullptr}, vmac{0, nullptr}, vtag{0, nullptr};
  Qx2TokenHdr vh{};
  const bool fView = Qvel_ASN1_ViewWrapToken(nullptr, &vmsg, &vh, &vmac, &vtag, &tok) == GSS_S_COMPLETE;
  check(fView == fDecoded);
  if (fView) {
    const auto inside = [&](const qxgss_buffer_desc& b) {
      const auto* p = static_cast<const std::uint8_t*>(b.value);
      return b.length == 0 || (p >= in.data() && p + b.length <= in.data() + in.size());
    };
    check(inside(vmsg) && inside(vmac) && inside(vtag));
    check(vmsg.length == msg.length && vmac.length == mac.length && vtag.length == tag.length);
    check(std::memcmp(vh.DoNotUse, h.DoNotUse, 16) == 0);
    check(vmsg.length == 0 || std::memcmp(vmsg.value, msg.value, vmsg.length) == 0);
  }
  gssp_release_secure_buffer(nullptr, &out);
  gssp_release_buffer(nullptr, &msg);
  gssp_release_buffer(nullptr, &mac);
  gssp_release_buffer(nullptr, &tag);
}

void verifyMic(QvelSecCtx_t s, const std::vector<std::uint8_t>& in) {
  if (in.empty()) return;
  const std::size_t nMsg = in[0];
  if (in.size() < 1 + nMsg + 16) return;
  Qx2TokenHdr h{};
  if (QX2_INT_ExtractHeader_f(in.data() + in.size() - 16, &h) != QVEL_SUCCESS) return;
  qxgss_buffer_desc msg{nMsg, const_cast<std::uint8_t*>(in.data()) + 1};
  qxgss_buffer_desc mic{in.size() - 1 - nMsg - 16, const_cast<std::uint8_t*>(in.data()) + 1 + nMsg};
  (void)qvel_generic_verifymic_f(nullptr, nullptr, s, &msg, &mic, &h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 2) return 0;
  // A copy of exactly the token's bytes, so that any read past it is caught.
  std::vector<std::uint8_t> in(pData + 2, pData + nSize);
  QvelSecCtx_t s = stateFor(pData[1]);
  switch (pData[0] % 4) {
    case 0: readHeader(in); break;
    case 1: legacyUnwrap(s, in); break;
    case 2: derUnwrap(s, in); break;
    default: verifyMic(s, in); break;
  }
  return 0;
}
