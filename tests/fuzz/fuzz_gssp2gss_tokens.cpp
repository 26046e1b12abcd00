// What the Kerberos mechanism reads from the gateway: the context reply
// (header and the system library's token behind it), wrap tokens, MIC
// tokens and a logon-data message, and the logon data of a credential
// name. The system library is a stand-in that reads every byte it is
// given, so that a token cut short or a header that lies about its length
// shows up as a read outside the input. The first byte picks the case and
// the peer type; nothing may read outside a token, crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2gss/gssp2gss.h"

namespace {

int g_ctxDummy;
volatile unsigned g_sink;

void touch(const qxgss_buffer_desc* p) {
  if (p == nullptr || p->value == nullptr) return;
  const auto* b = static_cast<const unsigned char*>(p->value);
  for (std::size_t i = 0; i < p->length; ++i) g_sink = g_sink + b[i];
}
qxgss_buffer_desc mallocBuffer(const char* s) {
  const std::size_t n = std::strlen(s);
  void* p = std::malloc(n);
  std::memcpy(p, s, n);
  return {n, p};
}

OM_uint32 fakeInit(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_ctx_id_t* pCtx, qxgss_name_t, qxgss_OID, OM_uint32,
                   OM_uint32, qxgss_channel_bindings_t, qxgss_buffer_t pIn, qxgss_OID*, qxgss_buffer_t pOut,
                   OM_uint32* pRetFlags, OM_uint32*) {
  *pMinor = 0;
  touch(pIn);
  *pRetFlags = 0x32;
  if (*pCtx == nullptr) {
    *pCtx = reinterpret_cast<qxgss_ctx_id_t>(&g_ctxDummy);
    *pOut = mallocBuffer("AP-REQ");
    return GSS_S_CONTINUE_NEEDED;
  }
  *pOut = {0, nullptr};
  return pIn->length % 3 == 0 ? GSS_S_COMPLETE : GSS_S_DEFECTIVE_TOKEN;
}
OM_uint32 fakeWrap(OM_uint32* pMinor, qxgss_ctx_id_t, int, qxgss_qop_t, qxgss_buffer_t pIn, int*,
                   qxgss_buffer_t pOut) {
  *pMinor = 0;
  touch(pIn);
  *pOut = mallocBuffer("wrapped");
  return GSS_S_COMPLETE;
}
OM_uint32 fakeUnwrap(OM_uint32* pMinor, qxgss_ctx_id_t, qxgss_buffer_t pIn, qxgss_buffer_t pOut, int*,
                     qxgss_qop_t*) {
  *pMinor = 0;
  touch(pIn);
  *pOut = mallocBuffer("plain");
  return GSS_S_COMPLETE;
}
OM_uint32 fakeVerify(OM_uint32* pMinor, qxgss_ctx_id_t, qxgss_buffer_t pMsg, qxgss_buffer_t pTok, qxgss_qop_t*) {
  *pMinor = 0;
  touch(pMsg);
  touch(pTok);
  return GSS_S_COMPLETE;
}
OM_uint32 fakeReleaseBuffer(OM_uint32* pMinor, qxgss_buffer_t p) {
  *pMinor = 0;
  std::free(p->value);
  *p = {0, nullptr};
  return GSS_S_COMPLETE;
}
OM_uint32 fakeDelete(OM_uint32* pMinor, qxgss_ctx_id_t* p, qxgss_buffer_t) {
  *pMinor = 0;
  *p = nullptr;
  return GSS_S_COMPLETE;
}

void install() {
  std::memset(&Gssp2gssFtnTable, 0, sizeof Gssp2gssFtnTable);
  Gssp2gssFtnTable.ftn_gssp_init_sec_context = fakeInit;
  Gssp2gssFtnTable.ftn_gssp_wrap = fakeWrap;
  Gssp2gssFtnTable.ftn_gssp_unwrap = fakeUnwrap;
  Gssp2gssFtnTable.ftn_gssp_verify_mic = fakeVerify;
  Gssp2gssFtnTable.ftn_gssp_release_buffer = fakeReleaseBuffer;
  Gssp2gssFtnTable.ftn_gssp_delete_sec_context = fakeDelete;
  fKrb5MechanismIgnoresQop = 1;
  OM_uint32 minor = 0;
  qxgss_OID_set set = nullptr;
  gssp2gss_INT_SetGssSupportedNameTypes(&minor, &set);
  gssp_release_oid_set(nullptr, &set);
}

// The input in a heap block of its own size, so that any read past it is
// caught.
struct Token {
  unsigned char* p;
  qxgss_buffer_desc b;
  Token(const std::uint8_t* data, std::size_t n) : p(static_cast<unsigned char*>(std::malloc(n ? n : 1))), b{n, p} {
    if (n) std::memcpy(p, data, n);
  }
  ~Token() { std::free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool once = (install(), true);
  (void)once;
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  Token tok(data + 1, size - 1);
  OM_uint32 minor = 0;
  switch (pick % 6) {
    case 0: {  // the gateway's replies to a fresh context, up to three
      qxgss_ctx_id_t ctx = nullptr;
      qxgss_buffer_desc empty{0, nullptr}, out{0, nullptr};
      OM_uint32 flags = 0;
      gssp2gss_init_sec_context(&minor, nullptr, &ctx, nullptr, nullptr, 0, 0, nullptr, &empty, nullptr, &out,
                                &flags, nullptr);
      gssp_release_buffer(nullptr, &out);
      for (int i = 0; i < 1 + (pick >> 6) && ctx != nullptr; ++i) {
        gssp2gss_init_sec_context(&minor, nullptr, &ctx, nullptr, nullptr, 0, 0, nullptr, &tok.b, nullptr, &out,
                                  &flags, nullptr);
        gssp_release_buffer(nullptr, &out);
      }
      if (ctx != nullptr) gssp2gss_delete_sec_context(&minor, &ctx, nullptr);
      break;
    }
    case 1:
    case 2: {  // wrap and MIC tokens under an established context
      gssp2gss_ctx_id_desc_int_struct c{};
      c.ContextAddOn.Version = 2;
      c.ContextAddOn.PeerType = (pick & 0x40) ? 1 : 2;
      c.ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
      c.phGssContext = &g_ctxDummy;
      auto h = reinterpret_cast<qxgss_ctx_id_t>(&c);
      if (pick % 6 == 1) {
        qxgss_buffer_desc out{0, nullptr};
        if (gssp2gss_unwrap(&minor, h, &tok.b, &out, nullptr, nullptr) == GSS_S_COMPLETE)
          fakeReleaseBuffer(&minor, &out);
      } else {
        char msg[] = "message";
        qxgss_buffer_desc m{7, msg};
        gssp2gss_verify_mic(&minor, h, &m, &tok.b, nullptr);
      }
      break;
    }
    case 3: {
      qxgss_buffer_desc body{0, nullptr};
      if (GSSP2GSS_INT_DecomposeWrappedInMsg((pick & 0x40) ? 1 : 2, &tok.b, &body) == 0x230002bcu) touch(&body);
      break;
    }
    case 4: {
      gssp2gss_ctx_id_desc_int_struct c{};
      c.phGssContext = &g_ctxDummy;
      qxgss_buffer_desc out{0, nullptr};
      if (GSSP2GSS_INT_DecLogData(&minor, &c, &tok.b, &out) == GSS_S_COMPLETE) fakeReleaseBuffer(&minor, &out);
      break;
    }
    default: {  // the logon data of a credential name
      qxgss_name_elem e{(pick & 0x40) ? GSS_C_NT_QVEL_MECHDATA_UTF16 : GSS_C_NT_QVEL_MECHDATA_UTF8, tok.b};
      qxgss_name_desc_struct n{1, &e, nullptr};
      qxgss_name_t out = nullptr;
      if (gssp2gss_INT_CredPrincipalNameTransform(&minor, &n, &out) == GSS_S_COMPLETE && out != nullptr)
        gssp_release_name(nullptr, &out);
      qxgss_buffer_desc extra{0, nullptr};
      gssp2gss_INT_GetExtraLogdata(&minor, &n, &extra);
      gssp_release_buffer(nullptr, &extra);
      break;
    }
  }
  return 0;
}
