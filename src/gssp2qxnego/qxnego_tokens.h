// The two context tokens of QXNEGO and their common elements, written and
// read with the ASN.1 handle codec (class PRIVATE, implicit tagging):
//
//   NegTokenInit  [0] { NegMechList [0], NegState [1] INT32, authcid [2],
//                       IsSso [3] INT32, user [4], profile [5] }
//   NegTokenResp  [1] { NegMechList [0], NegState [1] INT32,
//                       selected mechanism [2] OID, IsPolicyApplied [3] INT32 }
//   NegMechList   [0] { NegMech [0] ... }
//   NegMech       [0] { OID [0], MechState [1], MechReason [2],
//                       GssMajorStatus [3], GssMinorStatus [4],
//                       GssMinorStatusText [5], token [6], SSO authcid [7] }
//
// Only the initiator's first step sends a NegTokenInit; every other token
// of either side is a NegTokenResp. Reading a token applies each candidate
// view it carries to the context's candidate list as it goes, so what was
// applied before a failure stays applied.
//
// Every call returns a major status and stores QXNEGO's minor status (or
// the codec's code) through pMinorStatus when that is not null.
#pragma once

#include "gssp2qxnego/qxnego_types.h"
#include "qxgss/gsspasn.h"

// The output token of a context step: empty (no token) unless the peer's
// last state is Incomplete; else a NegTokenInit (type 1) or NegTokenResp
// (type 2) in a new heap buffer owned by the caller. Clears the changed
// flag of every entry written.
OM_uint32 QXNEGO_INT_ConstructOutputToken(OM_uint32* pMinorStatus, NegMechTokenType_et TokenType,
                                          NegContext_desc* pNegContext, qxgss_buffer_t pOutputToken);

OM_uint32 QXNEGO_INT_EncodeNegTokenInit(OM_uint32* pMinorStatus, NegContext_desc* pNegContext,
                                        gsspasn_encoding_t pEncodeHandle);
OM_uint32 QXNEGO_INT_EncodeNegTokenResp(OM_uint32* pMinorStatus, NegContext_desc* pNegContext,
                                        gsspasn_encoding_t pEncodeHandle);
// Every entry that changed or is Available, in list order (none: 1050).
OM_uint32 QXNEGO_INT_EncodeNegMechList(OM_uint32* pMinorStatus, NegContext_desc* pNegContext,
                                       gsspasn_encoding_t pEncodeHandle);
OM_uint32 QXNEGO_INT_EncodeNegMech(OM_uint32* pMinorStatus, const NegMechEntry_desc* pNegMech,
                                   gsspasn_encoding_t pEncodeHandle);

// Reads a NegTokenInit (type 1) or NegTokenResp (type 2) into the context.
// The token must be exactly one element: octets after it are refused.
OM_uint32 QXNEGO_INT_ProcessInputToken(OM_uint32* pMinorStatus, NegMechTokenType_et TokenType,
                                       const qxgss_buffer_desc* pInputToken, NegContext_desc* pNegContext);

OM_uint32 QXNEGO_INT_DecodeNegTokenInit(OM_uint32* pMinorStatus, gsspasn_decoding_t pDecodeHandle,
                                        NegContext_desc* pNegContext);
OM_uint32 QXNEGO_INT_DecodeNegTokenResp(OM_uint32* pMinorStatus, gsspasn_decoding_t pDecodeHandle,
                                        NegContext_desc* pNegContext);
// Takes the next NegMech of a NegMechList handle and applies it.
OM_uint32 QXNEGO_INT_DecodeNegMech(OM_uint32* pMinorStatus, gsspasn_decoding_t pDecodeHandle,
                                   NegContext_desc* pNegContext);
// Applies one received candidate view to the local list. The view is
// consumed: its owned buffers are taken over or released, whatever the
// outcome (a failure releases what is left of it).
OM_uint32 QXNEGO_INT_ProcessNegMech(OM_uint32* pMinorStatus, NegMechEntry_desc* pNegMech,
                                    NegContext_desc* pNegContext);
