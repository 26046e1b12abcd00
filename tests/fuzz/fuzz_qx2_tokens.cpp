// What the QX2 initiator reads from the gateway: its second context token
// (header, init message, group, public key, QOP parcel), the verdict byte,
// and the wrap tokens of protected replies. The first input byte picks
// the case; the others come from the fuzzer as a whole token, or as bytes
// laid over a genuine token at an offset the input chooses, so that the
// readers behind the first length checks are reached too. Nothing may
// read outside a token, crash, or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gssp2qx2/qx2.h"
#include "qxgss/qxgss_configure.h"

#include "mech_token_support.h"

namespace {

using namespace mech_fuzz;

struct Genuine {
  Bytes token2;                      // a server's answer to a fresh client
  Bytes wrapped;                     // a reply wrapped by the server
  qxgss_ctx_id_t client = nullptr;   // established, receives the replies
};

OM_uint32 clientStep(qxgss_ctx_id_t* pCtx, const Bytes& in, Bytes* pOut) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0, time = 0;
  OM_uint32 major = QX2_init_sec_context(&minor, nullptr, pCtx, nullptr, nullptr, 0, 0, nullptr, &input, nullptr,
                                         &out, &flags, &time);
  if (pOut != nullptr) *pOut = bytesOf(out);
  gssp_release_buffer(nullptr, &out);
  return major;
}

OM_uint32 serverStep(qxgss_ctx_id_t* pCtx, const Bytes& in, Bytes* pOut) {
  qxgss_buffer_desc input{in.size(), const_cast<unsigned char*>(in.data())};
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0, time = 0;
  OM_uint32 major = QX2_accept_sec_context(&minor, pCtx, nullptr, &input, nullptr, nullptr, nullptr, &out, &flags,
                                           &time, nullptr);
  *pOut = bytesOf(out);
  gssp_release_buffer(nullptr, &out);
  return major;
}

const Genuine& genuine() {
  static Genuine g = [] {
    Genuine r;
    OM_uint32 minor = 0;
    check(qxgss_configure(&minor, 1, nullptr, nullptr) == GSS_S_COMPLETE);
    qxgss_ctx_id_t server = nullptr;
    Bytes t1, t3, none;
    check(clientStep(&r.client, {}, &t1) == GSS_S_CONTINUE_NEEDED);
    check(serverStep(&server, t1, &r.token2) == GSS_S_CONTINUE_NEEDED);
    check(clientStep(&r.client, r.token2, &t3) == GSS_S_COMPLETE);
    check(serverStep(&server, t3, &none) == GSS_S_COMPLETE);
    const char msg[] = "a reply from the gateway";
    qxgss_buffer_desc in{sizeof msg, const_cast<char*>(msg)};
    qxgss_buffer_desc out{0, nullptr};
    int conf = 0;
    check(QX2_wrap(&minor, server, 1, 0, &in, &conf, &out) == GSS_S_COMPLETE);
    r.wrapped = bytesOf(out);
    gssp_release_buffer(nullptr, &out);
    QX2_delete_sec_context(&minor, &server, nullptr);
    return r;
  }();
  return g;
}

void feedSecondToken(const Bytes& token2) {
  qxgss_ctx_id_t client = nullptr;
  Bytes t1, t3;
  check(clientStep(&client, {}, &t1) == GSS_S_CONTINUE_NEEDED);
  const OM_uint32 major = clientStep(&client, token2, &t3);
  if (major == GSS_S_CONTINUE_NEEDED && !token2.empty()) {
    // A server that asked for proof: its verdict byte follows.
    Bytes none;
    clientStep(&client, Bytes(token2.begin(), token2.begin() + 1), &none);
  }
  OM_uint32 minor = 0;
  if (client != nullptr) QX2_delete_sec_context(&minor, &client, nullptr);
}

void feedReply(const Bytes& token) {
  // The established context is shared: a reply that unwraps moves its
  // counter, which only makes later replies old or unsequenced.
  qxgss_ctx_id_t client = genuine().client;
  qxgss_buffer_desc in{token.size(), token.empty() ? nullptr : const_cast<unsigned char*>(token.data())};
  qxgss_buffer_desc out{0, nullptr};
  int conf = 0;
  qxgss_qop_t qop = 0;
  OM_uint32 minor = 0;
  QX2_unwrap(&minor, client, &in, &out, &conf, &qop);
  gssp_release_secure_buffer(nullptr, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Genuine& g = genuine();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;
  switch (mode) {
    case 0: feedSecondToken(Bytes(data, data + size)); break;
    case 1: feedSecondToken(overlay(g.token2, data, size)); break;
    case 2: feedReply(Bytes(data, data + size)); break;
    default: feedReply(overlay(g.wrapped, data, size)); break;
  }
  return 0;
}
