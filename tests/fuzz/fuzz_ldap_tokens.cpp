// What the LDAP initiator reads from the gateway: its first reply (header,
// init message, group, public key, QOP parcel), its reply to the second
// token, the final reply with the user-property records, and the wrap and
// MIC tokens of protected replies. The first input byte picks the case;
// the others come from the fuzzer as a whole token, or as bytes laid over
// a genuine token at an offset the input chooses. Nothing may read
// outside a token, crash, or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algapi/algdh.h"
#include "gssp2ldap/ldapv3_context.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"

#include "mech_token_support.h"

namespace {

using namespace mech_fuzz;
void be32(Bytes& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
}

struct Genuine {
  qxgss_cred_id_t cred = nullptr;
  Bytes reply1Legacy;        // capabilities 0x08, the configured short group
  Bytes reply1Four;          // capabilities 0x1d, with a QOP parcel
  qxgss_ctx_id_t ready = nullptr;  // keyed (0x1d), awaiting the final reply
  Bytes mic;                 // a MIC token made under the same keys
};

OM_uint32 credStep(qxgss_cred_id_t cred, qxgss_ctx_id_t* pCtx, const Bytes& in, Bytes* pOut) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0, time = 0;
  OM_uint32 major = ldapv3_init_sec_context(&minor, cred, pCtx, nullptr, nullptr, 0, 0, nullptr,
                                            in.empty() ? nullptr : &input, nullptr, &out, &flags, &time);
  if (pOut != nullptr) *pOut = bytesOf(out);
  gssp_release_buffer(nullptr, &out);
  return major;
}

Bytes reply1(const Bytes& token1, std::uint32_t caps) {
  const gssp_keystring_desc& P = (caps & 0x04) ? ldap_mechprops->DHKeyP2048 : ldap_mechprops->DHKeyP;
  const gssp_keystring_desc& G = (caps & 0x04) ? ldap_mechprops->DHKeyG2048 : ldap_mechprops->DHKeyG;
  const std::uint32_t cbP = P.Length;
  ALG_uint32 st = 0;
  AlgDHCtx dh = AlgDH_Allocate(cbP * 8, &st);
  check(dh != nullptr && AlgDH_SetDHKey(dh, ALG_DH_KEY_P, P.Data, P.Length, &st) &&
        AlgDH_SetDHKey(dh, ALG_DH_KEY_G, G.Data, G.Length, &st) && AlgDH_GenerateKey(dh, &st));
  Bytes pub(cbP);
  ALG_uint32 n = cbP;
  check(AlgDH_GetDHKey(dh, ALG_DH_KEY_PUBLIC, pub.data(), &n, &st));
  AlgDH_Free(dh, nullptr);
  Bytes parcel;
  if (caps & 0x04) {
    gssp_cipher_suites_desc suites{static_cast<std::uint32_t>(token1.size() - 80),
                                   const_cast<unsigned char*>(token1.data() + 80)};
    gssp_qop_parcel_desc out{0, nullptr};
    std::uint32_t count = 0;
    AlgQOPEx* pEntries = nullptr;
    OM_uint32 minor = 0;
    check(gssp_calculate_qops(&minor, ldapv3_oid, &suites, &out, &count, &pEntries) == GSS_S_COMPLETE);
    const auto* pp = static_cast<unsigned char*>(out.qopparcel);
    parcel.assign(pp, pp + out.length);
    std::free(out.qopparcel);
    std::free(pEntries);
  }
  Bytes r{1, 2, 1, 1};
  be32(r, static_cast<std::uint32_t>(64 + 3 * cbP + parcel.size()));
  be32(r, caps);
  be32(r, 0);
  r.insert(r.end(), {17, 20, 0, 5});
  be32(r, cbP);
  be32(r, cbP);
  be32(r, cbP);
  be32(r, 0);
  be32(r, static_cast<std::uint32_t>(parcel.size()));
  be32(r, 0);
  r.insert(r.end(), 36, 0);
  r.insert(r.end(), P.Data, P.Data + cbP);
  r.insert(r.end(), cbP - G.Length, 0);
  r.insert(r.end(), G.Data, G.Data + G.Length);
  r.insert(r.end(), pub.begin(), pub.end());
  r.insert(r.end(), parcel.begin(), parcel.end());
  return r;
}

const Genuine& genuine() {
  static Genuine g = [] {
    Genuine r;
    OM_uint32 minor = 0;
    check(qxgss_configure(&minor, 1, nullptr, nullptr) == GSS_S_COMPLETE);
    const char text[] = "authcid=fuzz password=fuzz";
    qxgss_buffer_desc b{sizeof text - 1, const_cast<char*>(text)};
    qxgss_name_t name = nullptr;
    check(gssp_import_name(&minor, &b, GSS_C_NT_QVEL_MECHDATA, &name) == GSS_S_COMPLETE);
    check(ldapv3_acquire_cred(&minor, name, 0, nullptr, 1, &r.cred, nullptr, nullptr) == GSS_S_COMPLETE);
    gssp_release_name(&minor, &name);
    Bytes t1, t2;
    check(credStep(r.cred, &r.ready, {}, &t1) == GSS_S_CONTINUE_NEEDED);
    r.reply1Legacy = reply1(t1, 0x08);
    r.reply1Four = reply1(t1, 0x1d);
    check(credStep(r.cred, &r.ready, r.reply1Four, &t2) == GSS_S_CONTINUE_NEEDED);
    // The client's own MIC has the shape of a gateway's.
    qxgss_buffer_desc msg{3, const_cast<char*>("abc")}, out{0, nullptr};
    check(ldapv3_get_mic(&minor, r.ready, 2, &msg, &out) == GSS_S_COMPLETE);
    r.mic = bytesOf(out);
    gssp_release_buffer(nullptr, &out);
    return r;
  }();
  return g;
}

void feedFirstReply(const Bytes& token) {
  qxgss_ctx_id_t ctx = nullptr;
  Bytes t1, t2, t3;
  check(credStep(genuine().cred, &ctx, {}, &t1) == GSS_S_CONTINUE_NEEDED);
  if (credStep(genuine().cred, &ctx, token, &t2) == GSS_S_CONTINUE_NEEDED) {
    // Whatever state the reply led to, the same bytes come next.
    credStep(genuine().cred, &ctx, token, &t3);
  }
  OM_uint32 minor = 0;
  ldapv3_delete_sec_context(&minor, &ctx, nullptr);
}

// The replies after the keys: to the second token (the logon text is then
// wrapped) and the final one with the records.
void feedLaterReply(const Bytes& token, Ldap_Ctx_Status state) {
  qxgss_ctx_id_t ctx = genuine().ready;
  auto* p = reinterpret_cast<LdapSecCtx_int_t>(ctx);
  p->fCompletionStatus = state;
  Bytes out;
  credStep(genuine().cred, &ctx, token, &out);
  p->fCompletionStatus = LDAP_CTX_USER_PROPERTIES;
  qxgss_buffer_desc props{0, nullptr};
  OM_uint32 minor = 0;
  ldapv3_inquire_properties_for_user(&minor, ctx, &props);
  gssp_release_buffer(nullptr, &props);
}

void feedProtected(const Bytes& token, bool fMic) {
  qxgss_ctx_id_t ctx = genuine().ready;
  qxgss_buffer_desc in{token.size(), token.empty() ? nullptr : const_cast<unsigned char*>(token.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0;
  qxgss_qop_t qop = 0;
  if (fMic) {
    qxgss_buffer_desc msg{3, const_cast<char*>("abc")};
    ldapv3_verify_mic(&minor, ctx, &msg, &in, &qop);
  } else {
    int conf = 0;
    ldapv3_unwrap(&minor, ctx, &in, &out, &conf, &qop);
    gssp_release_secure_buffer(nullptr, &out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Genuine& g = genuine();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 8;
  ++data;
  --size;
  const Bytes raw(data, data + size);
  switch (mode) {
    case 0: feedFirstReply(raw); break;
    case 1: feedFirstReply(overlay(g.reply1Legacy, data, size)); break;
    case 2: feedFirstReply(overlay(g.reply1Four, data, size)); break;
    case 3: feedLaterReply(raw, LDAP_CTX_BINDABLE); break;
    case 4: feedLaterReply(raw, LDAP_CTX_USER_PROPERTIES); break;
    case 5: feedProtected(raw, false); break;
    case 6: feedProtected(raw, true); break;
    default: feedProtected(overlay(g.mic, data, size), true); break;
  }
  return 0;
}
