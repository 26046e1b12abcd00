// The first-token trailer on any first token: checking it, finding the
// mechanism from it and taking it off never read outside the token, and a
// removal shortens the token by no more than it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_oid_arcs.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

// Two mechanisms: QX2 without a protection-level OID, LDAP with one.
void installTable() {
  static MechInfo_t s_mechs[2] = {};
  static bool s_done = false;
  if (s_done) return;
  s_done = true;
  const char* texts[2] = {QXGSS_OID_QX2_TEXT, QXGSS_OID_LDAP_TEXT};
  for (int i = 0; i < 2; ++i) {
    std::uint32_t n = 0;
    unsigned char* p = nullptr;
    check(gssp_oidstr_to_oidder(nullptr, 0, 0, texts[i], &n, &p) == GSS_S_COMPLETE);
    s_mechs[i].MechOid = {n, p};
    s_mechs[i].fUseMech = 1;
  }
  unsigned char qop[] = {0x2a, 0x03, 0x04};
  qxgss_OID_desc q{sizeof qop, qop};
  check(gssp_create_empty_oid_set(nullptr, &s_mechs[1].pQopOidSet) == GSS_S_COMPLETE);
  check(gssp_add_oid_set_member(nullptr, &q, &s_mechs[1].pQopOidSet) == GSS_S_COMPLETE);
  pMechInfo = s_mechs;
  MechCount = 2;
  DefaultMech = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  installTable();
  // Exactly the token's octets on the heap, as mechanisms hand them over.
  void* p = std::malloc(nSize ? nSize : 1);
  if (nSize) std::memcpy(p, pData, nSize);
  qxgss_buffer_desc token{nSize, p};
  qxgss_OID pOid = nullptr;
  gssp_initmsg_to_oid(nullptr, &token, &pOid);
  bool fValid = gssp_validate_trailer(nullptr, &token) == GSS_S_COMPLETE;
  int index = -1;
  qxgss_OID_set pQop = nullptr;
  OM_uint32 major = gssp_remove_trailer(nullptr, &token, &index, &pQop, nullptr);
  check(token.length <= nSize);
  if (major == GSS_S_COMPLETE) {
    check(index == 0 || index == 1);
    check(nSize - token.length >= 8);
  } else {
    check(token.length == nSize);
  }
  (void)fValid;
  gssp_release_oid_set(nullptr, &pQop);
  std::free(p);
  return 0;
}
