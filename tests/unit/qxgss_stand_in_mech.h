// A stand-in mechanism for the public interface's tests: a function table
// whose slots record every call (slot, the object handed in) and make
// small heap objects for contexts, credentials and names, so that a test
// can see which mechanism a call reached and with what. Its tokens are the
// text "tok<n>"; wrap and unwrap put "W(" and ")" around the message.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgssconstants.h"

namespace stand_in {

struct object {
  int nId;
};

struct call {
  std::string sSlot;
  const void* pObject;   // the mechanism object handed in (context, credential or name)
  const void* pOid;      // the mechanism OID handed in, where the slot takes one
  std::size_t nInput;    // length of the input token or message
  std::string sName = std::string();  // acquire_cred: the desired name's octets
};

inline std::vector<call>& calls() {
  static std::vector<call> s;
  return s;
}
inline int& nextId() {
  static int n = 1;
  return n;
}
// The major status the next init, accept, release or delete returns.
inline OM_uint32& nextMajor() {
  static OM_uint32 u = 0;
  return u;
}

inline object* make() { return new object{nextId()++}; }

inline void setBuffer(qxgss_buffer_t p, const std::string& s) {
  if (p == nullptr) return;
  p->value = std::malloc(s.size() == 0 ? 1 : s.size());
  std::memcpy(p->value, s.data(), s.size());
  p->length = s.size();
}

inline OM_uint32 take(OM_uint32* pMinor) {
  *pMinor = 0x23000064u;
  OM_uint32 u = nextMajor();
  nextMajor() = 0;
  return u;
}

inline OM_uint32 acquireCred(OM_uint32* pMinor, qxgss_name_t name, OM_uint32, qxgss_OID_set, qxgss_cred_usage_t,
                             qxgss_cred_id_t* pCred, qxgss_OID_set*, OM_uint32*) {
  std::string sName;
  if (name != nullptr && name->Count > 0)
    sName.assign(static_cast<const char*>(name->pElements[0].Name.value), name->pElements[0].Name.length);
  calls().push_back({"acquire_cred", name, nullptr, 0, sName});
  *pCred = reinterpret_cast<qxgss_cred_id_t>(make());
  return take(pMinor);
}
inline OM_uint32 releaseCred(OM_uint32* pMinor, qxgss_cred_id_t* pCred) {
  calls().push_back({"release_cred", *pCred, nullptr, 0});
  OM_uint32 u = take(pMinor);
  if (!GSS_ERROR(u)) {
    delete reinterpret_cast<object*>(*pCred);
    *pCred = nullptr;
  }
  return u;
}
inline OM_uint32 initSecContext(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_ctx_id_t* pCtx, qxgss_name_t,
                                qxgss_OID mech, OM_uint32, OM_uint32, qxgss_channel_bindings_t, qxgss_buffer_t pIn,
                                qxgss_OID*, qxgss_buffer_t pOut, OM_uint32*, OM_uint32*) {
  if (*pCtx == nullptr) *pCtx = reinterpret_cast<qxgss_ctx_id_t>(make());
  calls().push_back({"init_sec_context", *pCtx, mech, pIn ? pIn->length : 0});
  (void)cred;
  setBuffer(pOut, "tok" + std::to_string(calls().size()));
  return take(pMinor);
}
inline OM_uint32 acceptSecContext(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_cred_id_t, qxgss_buffer_t pIn,
                                  qxgss_channel_bindings_t, qxgss_name_t* pSource, qxgss_OID*, qxgss_buffer_t pOut,
                                  OM_uint32*, OM_uint32*, qxgss_cred_id_t*) {
  if (*pCtx == nullptr) *pCtx = reinterpret_cast<qxgss_ctx_id_t>(make());
  calls().push_back({"accept_sec_context", *pCtx, nullptr, pIn ? pIn->length : 0});
  if (pSource != nullptr) *pSource = nullptr;
  setBuffer(pOut, "ack");
  return take(pMinor);
}
inline OM_uint32 deleteSecContext(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_buffer_t) {
  calls().push_back({"delete_sec_context", *pCtx, nullptr, 0});
  OM_uint32 u = take(pMinor);
  if (!GSS_ERROR(u)) {
    delete reinterpret_cast<object*>(*pCtx);
    *pCtx = nullptr;
  }
  return u;
}
inline OM_uint32 wrapMessage(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t, qxgss_buffer_t pIn,
                             int* pConf, qxgss_buffer_t pOut) {
  calls().push_back({"wrap", ctx, nullptr, pIn->length});
  setBuffer(pOut, "W(" + std::string(static_cast<const char*>(pIn->value), pIn->length) + ")");
  if (pConf) *pConf = conf;
  return take(pMinor);
}
inline OM_uint32 unwrapMessage(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pIn, qxgss_buffer_t pOut,
                               int* pConf, qxgss_qop_t* pQop) {
  calls().push_back({"unwrap", ctx, nullptr, pIn->length});
  std::string s(static_cast<const char*>(pIn->value), pIn->length);
  setBuffer(pOut, s.size() >= 3 ? s.substr(2, s.size() - 3) : s);
  if (pConf) *pConf = 1;
  if (pQop) *pQop = 3;
  return take(pMinor);
}
inline OM_uint32 getMic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_qop_t, qxgss_buffer_t pMsg, qxgss_buffer_t pTok) {
  calls().push_back({"get_mic", ctx, nullptr, pMsg->length});
  setBuffer(pTok, "mic");
  return take(pMinor);
}
inline OM_uint32 verifyMic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pMsg, qxgss_buffer_t, qxgss_qop_t*) {
  calls().push_back({"verify_mic", ctx, nullptr, pMsg->length});
  return take(pMinor);
}
// Every logon name type and host-based service names.
inline OM_uint32 inquireNamesForMech(OM_uint32* pMinor, qxgss_OID, qxgss_OID_set* pSet) {
  OM_uint32 u = gssp_create_empty_oid_set(pMinor, pSet);
  for (const qxgss_OID_desc* p : {GSS_C_NT_QVEL_MECHDATA, GSS_C_NT_QVEL_MECHDATA_UTF8, GSS_C_NT_QVEL_MECHDATA_UTF16,
                                  GSS_C_NT_HOSTBASED_SERVICE})
    if (u == 0) u = gssp_add_oid_set_member(pMinor, p, pSet);
  return u;
}
// Every mechanism of the table that this stand-in serves (the library
// asks one of the mechanisms sharing a table).
inline OM_uint32 indicateMechs(OM_uint32* pMinor, qxgss_OID_set* pSet) {
  OM_uint32 u = gssp_create_empty_oid_set(pMinor, pSet);
  for (int i = 0; u == 0 && i < MechCount; ++i)
    if (pMechInfo[i].pMechFtnTable != nullptr && pMechInfo[i].pMechFtnTable->ftn_gssp_wrap == wrapMessage)
      u = gssp_add_oid_set_member(pMinor, &pMechInfo[i].MechOid, pSet);
  return u;
}
inline OM_uint32 releaseName(OM_uint32* pMinor, qxgss_name_t* pName) {
  calls().push_back({"release_name", *pName, nullptr, 0});
  return gssp_release_name(pMinor, pName);
}

// Every slot a logon and its messages use; the rest stay empty.
inline qxgss_ftn_table_struct* recordingTable() {
  static qxgss_ftn_table_struct t = [] {
    qxgss_ftn_table_struct x{};
    x.gssp_version = QXGSS_FTN_TABLE_VERSION;
    x.ftn_gssp_acquire_cred = acquireCred;
    x.ftn_gssp_release_cred = releaseCred;
    x.ftn_gssp_init_sec_context = initSecContext;
    x.ftn_gssp_accept_sec_context = acceptSecContext;
    x.ftn_gssp_delete_sec_context = deleteSecContext;
    x.ftn_gssp_wrap = wrapMessage;
    x.ftn_gssp_unwrap = unwrapMessage;
    x.ftn_gssp_get_mic = getMic;
    x.ftn_gssp_verify_mic = verifyMic;
    x.ftn_gssp_release_name = releaseName;
    x.ftn_gssp_inquire_names_for_mech = inquireNamesForMech;
    x.ftn_gssp_indicate_mechs = indicateMechs;
    return x;
  }();
  return &t;
}

// A table of version 1 with every slot empty.
inline qxgss_ftn_table_struct* emptyTable() {
  static qxgss_ftn_table_struct t = [] {
    qxgss_ftn_table_struct x{};
    x.gssp_version = QXGSS_FTN_TABLE_VERSION;
    return x;
  }();
  return &t;
}

}  // namespace stand_in
