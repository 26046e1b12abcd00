// What the QXNEGO sources share: the context and credential objects, the
// process-wide values set by configuration, and the engine's steps.
#pragma once

#include <cstdint>

#include "gssp2qxnego/qxnego.h"
#include "gssp2qxnego/qxnego_types.h"

// The context object behind a QXNEGO context handle.
struct QxnegoSecCtxDescStruct {
  qxgss_buffer_desc UserProperties;  // cached once the negotiation completed
  NegContext_desc NegCtx;
};
namespace qxnego_int {
inline QxnegoSecCtxDescStruct* asCtx(qxgss_ctx_id_t h) { return reinterpret_cast<QxnegoSecCtxDescStruct*>(h); }
}  // namespace qxnego_int

// The credential: copies of what acquire_cred was given.
struct QxnegoCredDescStruct {
  qxgss_name_t pDesiredName;
  OM_uint32 TimeReq;
  qxgss_OID_set pDesiredMechs;
  qxgss_cred_usage_t CredUsage;  // 0 both, 1 initiate, 2 accept
};

// A deciphered copy of the credential's logon name, for one use (none
// without a credential or name); released with gssp_release_name, which
// zeroes it, or with a mechanism's release_name.
OM_uint32 QXNEGO_INT_CredName(OM_uint32* pMinorStatus, const QxnegoCredDescStruct* pCred, qxgss_name_t* ppName);

// Written only by QXNEGO_configure, under the library's configuration
// lock; read without locks afterwards.
extern NegMechList_desc QxnegoMechList;
extern int QxnegoMechIndex;
extern qxgss_OID pQxnegoMechOid;
extern qxgss_OID_set pQxnegoMechOidSet;
extern qxgss_OID_set pQxnegoPreferredCredNameTypes;
extern qxgss_OID_set pQxnegoSupportedCredNameTypes;
extern qxgss_OID_set pQxnegoSupportedAllNameTypes;

// The ordered candidate list of the configuration.
OM_uint32 QXNEGO_INT_InitNegMechList(OM_uint32* pMinorStatus, NegMechList_desc* pQxnegoMechList);
// Frees a list built by QXNEGO_INT_InitNegMechList (entries share the
// table's OIDs and hold nothing else).
void QXNEGO_INT_FreeConfiguredList(NegMechList_desc* pList);
// Orders entries as the candidate list is ordered: authenticating ones
// first, each group by ascending rank, by the exact exchange passes.
void QXNEGO_INT_SortNegMechs(NegMechEntry_desc* pEntries, std::uint32_t count);

OM_uint32 QXNEGO_INT_InitializeContext(OM_uint32* pMinorStatus, std::uint32_t IsInitiator,
                                       QxnegoSecCtxDescStruct** ppQxnegoSecCtx);
OM_uint32 QXNEGO_INT_GetNegMechList(OM_uint32* pMinorStatus, const NegMechList_desc* pInputNegMechList,
                                    NegMechList_desc* pOutputNegMechList, NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_Mechs_Acquire_Creds(OM_uint32* pMinorStatus, const QxnegoCredDescStruct* pCredHandle,
                                         NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_SetAuthInfo(OM_uint32* pMinorStatus, const QxnegoCredDescStruct* pCredHandle,
                                 NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_Mechs_Init_Contexts(OM_uint32* pMinorStatus, qxgss_name_t pTargetName, OM_uint32 ReqFlags,
                                         OM_uint32 TimeReq, qxgss_channel_bindings_t pInputChanBindings,
                                         qxgss_OID* ppActualMechType, OM_uint32* pRetFlags, OM_uint32* pTimeRec,
                                         NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_Mechs_Accept_Contexts(OM_uint32* pMinorStatus, qxgss_channel_bindings_t pInputChanBindings,
                                           qxgss_name_t* ppSrcName, qxgss_OID* ppMechType, OM_uint32* pRetFlags,
                                           OM_uint32* pTimeRec, qxgss_cred_id_t* ppDelegatedCredHandle,
                                           NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_Apply_Policy_Info(OM_uint32* pMinorStatus, const qxgss_buffer_desc* pUserNameBuf,
                                       NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_Apply_Authorization_Rules(OM_uint32* pMinorStatus, NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_SelectMechanism(OM_uint32* pMinorStatus, NegContext_desc* pNegCtx);
OM_uint32 QXNEGO_INT_SetReturns(OM_uint32* pMinorStatus, NegContext_desc* pNegCtx, qxgss_name_t* ppSrcName,
                                qxgss_OID* ppActualMechType, OM_uint32* pRetFlags, OM_uint32* pTimeRec,
                                qxgss_cred_id_t* ppDelegatedCredHandle);
OM_uint32 QXNEGO_INT_NegMechStateChange(OM_uint32* pMinorStatus, std::int32_t MechState, std::int32_t MechReason,
                                        OM_uint32 GssMajorStatus, OM_uint32 GssMinorStatus,
                                        const qxgss_buffer_desc* pGssMinorStatusText,
                                        NegMechEntry_desc* pNegMechEntry);
OM_uint32 QXNEGO_INT_ReleaseNegContext(OM_uint32* pMinorStatus, NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_ReleaseNegMechList(OM_uint32* pMinorStatus, NegMechList_desc* pNegMechList);

// The user properties of a context: the selected candidate's records (once
// completed), an attributes record and the negotiation-log record.
OM_uint32 QXNEGO_INT_FillUserProperties(OM_uint32* pMinorStatus, QxnegoSecCtxDescStruct* pQxnegoSecCtx,
                                        qxgss_buffer_t pUserProps);
OM_uint32 QXNEGO_INT_FillQxnegoInfo(OM_uint32* pMinorStatus, qxgss_buffer_t pProps, std::uint32_t IsPolicyApplied,
                                    const qxgss_buffer_desc* pNeglog, qxgss_buffer_t pNewprops);
