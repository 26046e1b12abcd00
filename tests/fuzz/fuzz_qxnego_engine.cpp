// What a QXNEGO negotiation takes from its peer, through the whole engine:
// the initiator's second step on a gateway's NegTokenResp (each view
// applied, the candidates' own steps run on the tokens it carries, the
// selection, the next token and the results), and the acceptor's first
// step on a client's NegTokenInit. The first input byte picks the side and
// whether the rest is a whole token or bytes laid over a genuine one.
// Nothing may read outside a token, crash or leak, and a step that reports
// completion must have selected a candidate that is established.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gssp2qxnego/qxnego_internal.h"
#include "qxgss/qxgss_configure.h"

#include "mech_token_support.h"

namespace {

using namespace mech_fuzz;

qxgss_cred_id_t credential() {
  static qxgss_cred_id_t h = [] {
    const std::string text = "fuzzuser@@secret token=abc";
    qxgss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
    qxgss_name_t pName = nullptr;
    qxgss_cred_id_t cred = nullptr;
    OM_uint32 minor = 0;
    check(gssp_import_name(&minor, &b, GSS_C_NT_QVEL_MECHDATA_UTF8, &pName) == GSS_S_COMPLETE);
    check(QXNEGO_acquire_cred(&minor, pName, 0xffffffffu, nullptr, 1, &cred, nullptr, nullptr) == GSS_S_COMPLETE);
    gssp_release_name(nullptr, &pName);
    return cred;
  }();
  return h;
}

OM_uint32 clientStep(qxgss_ctx_id_t* pCtx, const Bytes& in, Bytes* pOut) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0, time = 0;
  qxgss_OID pActual = nullptr;
  OM_uint32 major = QXNEGO_init_sec_context(&minor, credential(), pCtx, nullptr, nullptr, 0x3e, 0, nullptr, &input,
                                            &pActual, &out, &flags, &time);
  if (pOut != nullptr) *pOut = bytesOf(out);
  gssp_release_buffer(nullptr, &out);
  return major;
}

OM_uint32 serverStep(qxgss_ctx_id_t* pCtx, const Bytes& in, Bytes* pOut) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0, time = 0;
  qxgss_OID pMech = nullptr;
  qxgss_name_t pSource = nullptr;
  OM_uint32 major = QXNEGO_accept_sec_context(&minor, pCtx, nullptr, &input, nullptr, &pSource, &pMech, &out, &flags,
                                              &time, nullptr);
  gssp_release_name(nullptr, &pSource);
  if (pOut != nullptr) *pOut = bytesOf(out);
  gssp_release_buffer(nullptr, &out);
  return major;
}

struct Genuine {
  Bytes init;  // a client's first token
  Bytes resp;  // the acceptor's answer to it
};

const Genuine& genuine() {
  static Genuine g = [] {
    Genuine r;
    OM_uint32 minor = 0;
    check(qxgss_configure(&minor, 1, nullptr, nullptr) == GSS_S_COMPLETE);
    qxgss_ctx_id_t client = nullptr, server = nullptr;
    check(clientStep(&client, {}, &r.init) == GSS_S_CONTINUE_NEEDED);
    check(serverStep(&server, r.init, &r.resp) == GSS_S_CONTINUE_NEEDED);
    QXNEGO_delete_sec_context(nullptr, &client, nullptr);
    QXNEGO_delete_sec_context(nullptr, &server, nullptr);
    return r;
  }();
  return g;
}

// A completed step has a Selected, established candidate behind it.
void checkOutcome(OM_uint32 major, qxgss_ctx_id_t h) {
  if (major != GSS_S_COMPLETE || h == nullptr) return;
  const NegContext_desc& c = reinterpret_cast<QxnegoSecCtxDescStruct*>(h)->NegCtx;
  check(c.NegState == NEG_STATE_COMPLETED);
  check(c.SelectedMechListIndex >= 0 && static_cast<std::uint32_t>(c.SelectedMechListIndex) < c.NegMechList.Count);
  const NegMechEntry_desc& e = c.NegMechList.pNegMech[c.SelectedMechListIndex];
  check(e.MechState == NEG_MECH_STATE_SELECTED && e.IsCtxEstablished);
  qxgss_buffer_desc props{0, nullptr};
  OM_uint32 minor = 0;
  check(QXNEGO_inquire_properties_for_user(&minor, h, &props) == GSS_S_COMPLETE);
  gssp_release_buffer(nullptr, &props);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Genuine& g = genuine();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data, --size;
  const bool fAcceptor = mode >= 2;
  const Bytes token = (mode % 2 == 0) ? Bytes(data, data + size) : overlay(fAcceptor ? g.init : g.resp, data, size);
  qxgss_ctx_id_t h = nullptr;
  OM_uint32 major = 0;
  if (fAcceptor) {
    major = serverStep(&h, token, nullptr);
  } else {
    Bytes first;
    check(clientStep(&h, {}, &first) == GSS_S_CONTINUE_NEEDED);
    major = clientStep(&h, token, nullptr);
  }
  checkOutcome(major, h);
  if (h != nullptr) {
    // The log renders whatever the peer's views put into it.
    qxgss_buffer_desc props{0, nullptr};
    OM_uint32 minor = 0;
    QXNEGO_inquire_properties_for_user(&minor, h, &props);
    gssp_release_buffer(nullptr, &props);
    QXNEGO_delete_sec_context(nullptr, &h, nullptr);
  }
  return 0;
}
