// What the JWT initiator reads from the gateway: the ServerInfoToken
// (header, key exchange with the group and public key, QOP parcel), and
// the wrap and MIC tokens of protected replies. The first input byte
// picks the case; the others come as a whole token, or as bytes laid over
// a genuine token at an offset the input chooses, so that the readers
// behind the DER structure are reached too. Nothing may read outside a
// token, crash, or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "gssp2jwt/jwt.h"
#include "gssp2jwt/jwt_context.h"
#include "qvel/qvelcrypto.h"
#include "qvel/qveltoken.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"

#include "mech_token_support.h"

namespace {

using namespace mech_fuzz;

// Builds one tag-length-value item. Lengths below 128 take one byte, lengths up to 255 take 0x81
// and one byte, and larger ones take 0x82 and two bytes, high byte first: 300 bytes of content
// under 0xC2 start C2 82 01 2C. Content must stay below 65536 bytes, as higher length bits are
// dropped.
Bytes tlv(unsigned char id, const Bytes& content) {
  Bytes r{id};
  const std::size_t n = content.size();
  if (n < 128) {
    r.push_back(static_cast<unsigned char>(n));
  } else if (n < 256) {
    r.insert(r.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    r.insert(r.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  r.insert(r.end(), content.begin(), content.end());
  return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Built once by genuine() and kept for the whole process. The feed functions borrow cred and
// client and must not release them.
struct Genuine {
  qxgss_cred_id_t cred = nullptr;
  Bytes serverToken;
  Bytes wrapped;                    // a reply wrapped by the server
  Bytes mic;                        // a MIC from the server
  qxgss_ctx_id_t client = nullptr;  // established, receives the replies
};

// Runs one initiator step and returns its major status. A null *pCtx starts a new context, and
// later steps pass the same pointer again. Empty input goes in as a zero-length buffer, not as a
// null descriptor. The output is copied to pOut before it is released, so callers own plain bytes.
OM_uint32 clientStep(qxgss_cred_id_t cred, qxgss_ctx_id_t* pCtx, const Bytes& in, Bytes* pOut) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0, time = 0;
  OM_uint32 major = JWT_init_sec_context(&minor, cred, pCtx, nullptr, jwt_oid, 0x30, 0, nullptr, &input, nullptr,
                                         &out, &flags, &time);
  if (pOut != nullptr) *pOut = bytesOf(out);
  gssp_release_buffer(nullptr, &out);
  return major;
}

// Plays the server once, on the first call, to get tokens that really verify. The order matters:
// the server token must exist before the client's second step, and only that step's output holds
// the public key from which the server derives the shared secret for the wrap and MIC tokens.
const Genuine& genuine() {
  static Genuine g = [] {
    Genuine r;
    OM_uint32 minor = 0;
    check(qxgss_configure(&minor, 1, nullptr, nullptr) == GSS_S_COMPLETE);
    const std::string logon = "token=eyJhbGciOiJub25lIn0.e30.";
    qxgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
    qxgss_name_t name = nullptr;
    check(gssp_import_name(&minor, &text, GSS_C_NT_QVEL_MECHDATA_UTF8, &name) == GSS_S_COMPLETE);
    check(JWT_acquire_cred(&minor, name, 0, nullptr, 1, &r.cred, nullptr, nullptr) == GSS_S_COMPLETE);
    gssp_release_name(nullptr, &name);

    // The server: a key pair in the configured group and four QOPs.
    const gssp_keystring_desc& P = jwt_mechprops->DHKeyP2048;
    const gssp_keystring_desc& G = jwt_mechprops->DHKeyG2048;
    ALG_uint32 st = 0;
    // Length counts bytes and the allocation takes bits, hence the factor 8.
    AlgDHCtx dh = AlgDH_Allocate(P.Length * 8, &st);
    check(dh != nullptr && AlgDH_SetDHKey(dh, ALG_DH_KEY_P, P.Data, P.Length, &st) &&
          AlgDH_SetDHKey(dh, ALG_DH_KEY_G, G.Data, G.Length, &st) && AlgDH_GenerateKey(dh, &st));
    Bytes pub(P.Length);
    ALG_uint32 n = P.Length;
    check(AlgDH_GetDHKey(dh, ALG_DH_KEY_PUBLIC, pub.data(), &n, &st));
    gssp_cipher_suites_desc suites{0, nullptr};
    // The suites come straight from the library and not from the client's first token, so the
    // server token can be built before the client starts.
    check(gssp_get_offered_cipher_suites(&minor, &suites) == GSS_S_COMPLETE);
    gssp_qop_parcel_desc parcel{0, nullptr};
    AlgQOPEx* qops = nullptr;
    std::uint32_t count = 0;
    check(gssp_calculate_qops(&minor, jwt_oid, &suites, &parcel, &count, &qops) == GSS_S_COMPLETE && count == 4);
    std::free(suites.ciphersuites);
    // 0x12 is 18, the sum of the five items that follow (3 + 3 + 3 + 6 + 3). With its own two
    // bytes the header takes 20, the 20 in the offset used on t3 below. The 0x15 in item 0xC3 is
    // also given to QvelSecCtx_init_f.
    const Bytes header = {0xE0, 0x12, 0xC0, 0x01, 0x01, 0xC1, 0x01, 0x02, 0xC2, 0x01, 0x01,
                          0xC3, 0x04, 0x15, 0x00, 0x00, 0x00, 0xC4, 0x01, 0x00};
    const Bytes dhItems = cat({tlv(0xC0, Bytes(P.Data, P.Data + P.Length)), tlv(0xC1, Bytes(G.Data, G.Data + G.Length)),
                               tlv(0xC2, pub)});
    const Bytes kx = tlv(0xE1, cat({{0xC0, 0x01, 0x00}, tlv(0xE1, dhItems)}));
    const auto* pParcel = static_cast<unsigned char*>(parcel.qopparcel);
    r.serverToken = tlv(0xE1, cat({header, kx, tlv(0xC2, Bytes(pParcel, pParcel + parcel.length))}));
    std::free(parcel.qopparcel);

    Bytes t1, t3;
    check(clientStep(r.cred, &r.client, {}, &t1) == GSS_S_CONTINUE_NEEDED);
    check(clientStep(r.cred, &r.client, r.serverToken, &t3) == GSS_S_COMPLETE);
    // The client's public key lies after the outer header, the token
    // header and the key exchange's own headers.
    check(AlgDH_ComputeKey(dh, t3.data() + 4 + 20 + 15, P.Length, &st));
    Bytes secret(P.Length);
    // Set again because the earlier AlgDH_GetDHKey call received the address of n and may have
    // changed it.
    n = P.Length;
    check(AlgDH_GetDHKey(dh, ALG_DH_KEY_SECRET, secret.data(), &n, &st));
    const AlgQOP& q = qops[0].legacyQOP;
    AlgCtx alg = AlgINIT_AllocateContext(&q, &st);
    check(alg != nullptr && AlgCIPHER_InitializeContext(alg, &q, secret.data(), static_cast<ALG_int32>(n), &st) &&
          AlgDIGEST_SetKeyInDigestCtx(alg, &q, secret.data(), n, &st));
    // iKeySize is in bits, so a 128-bit suite takes the first 16 bytes of the secret here, while
    // the cipher and digest above were given all n bytes.
    qxgss_buffer_desc key{q.iKeySize / 8, secret.data()};
    QvelSecCtx_t qvel = nullptr;
    check(QvelSecCtx_init_f(JWT_INT_mapper, &minor, alg, &q, &key, 0x15, &qvel) == GSS_S_COMPLETE);

    const char msg[] = "a reply from the gateway";
    // sizeof counts the closing zero, so 25 bytes are protected. feedMic must present the same 25
    // for the genuine MIC to match.
    qxgss_buffer_desc in{sizeof msg, const_cast<char*>(msg)};
    Qx2TokenHdr hdr;
    QX2_INT_BuildTokenHdr(3, QX2_MSG_WRAP_V3, 2, 1, 1, QX2_FLAG_CONFIDENTIAL, 0, 0, 1, &hdr);
    qxgss_buffer_desc m{0, nullptr}, mac{0, nullptr}, tag{0, nullptr}, out{0, nullptr};
    check(qvel_generic_new_wrap_f(JWT_INT_mapper, &minor, qvel, &in, &hdr, &tag, &mac, &m) == GSS_S_COMPLETE);
    check(Qvel_ASN1_EncodeWrapToken(&minor, &m, &hdr, &mac, &tag, &out) == GSS_S_COMPLETE);
    r.wrapped = bytesOf(out);
    for (auto* b : {&m, &mac, &tag, &out}) gssp_release_buffer(nullptr, b);
    QX2_INT_BuildTokenHdr(3, QX2_MSG_MIC_V3, 2, 1, 1, 0, 0, 0, 2, &hdr);
    check(qvel_generic_getmic_f(JWT_INT_mapper, &minor, qvel, &in, &hdr, &out) == GSS_S_COMPLETE);
    r.mic = bytesOf(out);
    gssp_release_buffer(nullptr, &out);
    // Released in reverse order of creation: qvel was made from alg, and alg was set up with q,
    // which points into qops.
    QvelSecCtx_delete_f(JWT_INT_mapper, nullptr, &qvel);
    AlgINIT_FreeContext(alg, nullptr);
    AlgDH_Free(dh, nullptr);
    std::free(qops);
    return r;
  }();
  return g;
}

// Uses a fresh context for each input, since the token is only read in the second step. That
// step's status is ignored because rejection is a normal outcome.
void feedServerToken(const Bytes& token) {
  qxgss_ctx_id_t client = nullptr;
  Bytes t1, t3;
  check(clientStep(genuine().cred, &client, {}, &t1) == GSS_S_CONTINUE_NEEDED);
  clientStep(genuine().cred, &client, token, &t3);
  OM_uint32 minor = 0;
  // A failed step may leave no context, so there may be nothing to delete.
  if (client != nullptr) JWT_delete_sec_context(&minor, &client, nullptr);
}

void feedReply(const Bytes& token) {
  // The established context is shared: a reply that unwraps moves its
  // counter, which only makes later replies old or unsequenced.
  qxgss_buffer_desc in{token.size(), token.empty() ? nullptr : const_cast<unsigned char*>(token.data())};
  // Starts empty so that the release below also holds when the unwrap fails and produces nothing.
  qxgss_buffer_desc out{0, nullptr};
  int conf = 0;
  qxgss_qop_t qop = 0;
  OM_uint32 minor = 0;
  JWT_unwrap(&minor, genuine().client, &in, &out, &conf, &qop);
  gssp_release_secure_buffer(nullptr, &out);
}

void feedMic(const Bytes& token) {
  const char msg[] = "a reply from the gateway";
  qxgss_buffer_desc m{sizeof msg, const_cast<char*>(msg)};
  qxgss_buffer_desc t{token.size(), token.empty() ? nullptr : const_cast<unsigned char*>(token.data())};
  qxgss_qop_t qop = 0;
  OM_uint32 minor = 0;
  JWT_verify_mic(&minor, genuine().client, &m, &t, &qop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Comes before the size test, so the setup also runs when the first input is empty.
  const Genuine& g = genuine();
  if (size == 0) return 0;
  // Even cases pass the raw bytes and odd ones lay them over a genuine token: a first byte of 13
  // gives 1, an altered server token.
  const std::uint8_t mode = data[0] % 6;
  ++data;
  --size;
  switch (mode) {
    case 0: feedServerToken(Bytes(data, data + size)); break;
    case 1: feedServerToken(overlay(g.serverToken, data, size)); break;
    case 2: feedReply(Bytes(data, data + size)); break;
    case 3: feedReply(overlay(g.wrapped, data, size)); break;
    case 4: feedMic(Bytes(data, data + size)); break;
    default: feedMic(overlay(g.mic, data, size)); break;
  }
  return 0;
}
