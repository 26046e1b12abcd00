// Look-ups over the mechanism table (name, OID, dotted text, index), dotted
// OID text to DER contents and back, and the first-token trailer through
// which an acceptor finds the mechanism from the first token alone.
//
// Pointers handed out (OIDs, names, texts, function tables) point into the
// mechanism table and are never freed by the caller; the OID text
// conversions and gssp_inquire_mech_oid return C heap memory the caller
// frees.
//
// Trailer, appended after the mechanism's token (T its total length, n the
// mechanism OID's length, k the protection-level OIDs that follow it):
//   06 n <mechanism OID> { 46 m <OID> }*k  k 00 00 T(2 octets, big-endian) 01
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"
#include "qxgss/qxgssconstants.h"

OM_uint32 gssp_mechstr_to_oid(OM_uint32* pMinor, const char* pszName, qxgss_OID* ppOid);
OM_uint32 gssp_oid_to_mechstr(OM_uint32* pMinor, const qxgss_OID_desc* pOid, char** ppszName);
OM_uint32 gssp_mechoidstr_to_oid(OM_uint32* pMinor, const char* pszOidText, qxgss_OID* ppOid);
OM_uint32 gssp_mechstr_to_oidstr(OM_uint32* pMinor, const char* pszName, char** ppszOidText);
OM_uint32 gssp_oid_to_mechindex(OM_uint32* pMinor, const qxgss_OID_desc* pOid, int* pnIndex);
OM_uint32 gssp_mechindex_to_oid(OM_uint32* pMinor, int index, qxgss_OID* ppOid);
OM_uint32 gssp_disable_mech(OM_uint32* pMinor, const qxgss_OID_desc* pOid);
OM_uint32 gssp_get_element_id(OM_uint32* pMinor, const qxgss_OID_desc* pOid, int* pnElementId);
OM_uint32 gssp_get_ftn_table(OM_uint32* pMinor, const qxgss_OID_desc* pOid, qxgss_ftn_table_struct** ppTable);
OM_uint32 gssp_inquire_mech_policy_for_user(OM_uint32* pMinor, const char* pszUser, qxgss_OID_set* ppSet);
OM_uint32 gssp_inquire_mech_oid(OM_uint32* pMinor, const qxgss_buffer_desc* pName, qxgss_OID* ppOid,
                                qxgss_buffer_t pOidText);

OM_uint32 gssp_oidstr_to_oidder(OM_uint32* pMinor, int fHeader, std::uint32_t cls, const char* pszText,
                                std::uint32_t* pnLength, unsigned char** ppDer);
OM_uint32 gssp_oidder_to_oidstr(OM_uint32* pMinor, int fHeader, std::uint32_t* pClass, std::uint32_t nDer,
                                const unsigned char* pDer, char** ppszText);

OM_uint32 gssp_add_trailer(OM_uint32* pMinor, qxgss_buffer_t pToken, int mechIndex);
OM_uint32 gssp_validate_trailer(OM_uint32* pMinor, const qxgss_buffer_desc* pToken);
OM_uint32 gssp_remove_trailer(OM_uint32* pMinor, qxgss_buffer_t pToken, int* pnIndex, qxgss_OID_set* ppQopSet,
                              int* pnVersion);
// The mechanism OID named by the trailer of a first token that still
// carries it; every octet read lies inside the token.
OM_uint32 gssp_initmsg_to_oid(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, qxgss_OID* ppOid);

// The mechanism's configured legacy protection level (QOP number 0 only);
// a null OID means the default mechanism.
OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t mechQop, AlgQOP* pAlgQop);

// The credential token's mechanism index, the mechanism's own token and
// its optional information (see qxgss_INT_DecodeQxgssCredToken).
OM_uint32 gssp_decode_qxgss_cred_token(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, int* piMech,
                                       qxgss_buffer_t pMechToken, qxgss_buffer_t pMechInfo);

// Moves a buffer or OID set that a mechanism allocated into memory the
// generic release calls can free: the object is copied, released through
// the mechanism's own release slot and replaced by the copy. A mechanism
// without that slot keeps its object as it is.
OM_uint32 gssp_repackage_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer, int mechIndex);
OM_uint32 gssp_repackage_oid_set(OM_uint32* pMinor, qxgss_OID_set* ppSet, int mechIndex);
