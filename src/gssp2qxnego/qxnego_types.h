// The negotiation state of a QXNEGO context: the candidate mechanisms with
// their states and reasons, the context's own and the peer's negotiation
// states, and the negotiation log. The tokens, the log and the engine all
// work on these structures; every buffer they hold is C heap memory owned
// by the context (the library's buffer convention).
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

// QXNEGO's minor statuses: message number N is 0xe3000000 | N for an error,
// 1000 and 1001 are the success and continue codes of facility 3.
inline constexpr OM_uint32 qxnego_minor(std::uint32_t n) { return 0xe3000000u | n; }
enum : OM_uint32 {
  QXNEGO_S_SUCCESS = 0x230003e8u,          // 1000
  QXNEGO_S_CONTINUE_NEEDED = 0x230003e9u,  // 1001
  QXNEGO_E_1011_SSO_WITH_AUTHID = 0xe30003f3u,
  QXNEGO_E_1012_LOG_NO_OID = 0xe30003f4u,
  QXNEGO_E_1014_NULL_ARGUMENT = 0xe30003f6u,
  QXNEGO_E_1016_NO_MEMORY = 0xe30003f8u,
  QXNEGO_E_1017_ALLOC = 0xe30003f9u,
  QXNEGO_E_1018_NO_OUTPUT = 0xe30003fau,
  QXNEGO_E_1024_NO_CONTEXT = 0xe3000400u,
  QXNEGO_E_1032_EMPTY_MECH_LIST = 0xe3000408u,
  QXNEGO_E_1034_NO_LOG = 0xe300040au,
  QXNEGO_E_1035_TOKEN_TYPE = 0xe300040bu,
  QXNEGO_E_1036_NOT_FIRST_INIT = 0xe300040cu,
  QXNEGO_E_1037_MECH_STATE = 0xe300040du,
  QXNEGO_E_1038_MECH_REASON = 0xe300040eu,
  QXNEGO_E_1039_NEG_STATE = 0xe300040fu,
  QXNEGO_E_1040_REQUEST_MIC = 0xe3000410u,
  QXNEGO_E_1042_EMPTY_SELECTED_OID = 0xe3000412u,
  QXNEGO_E_1043_SELECTED_NOT_LOCAL = 0xe3000413u,
  QXNEGO_E_1050_NOTHING_TO_SEND = 0xe300041au,
  QXNEGO_E_1051_VIEW_NO_OID = 0xe300041bu,
  QXNEGO_E_1052_NO_AUTHID = 0xe300041cu,
  QXNEGO_E_1053_INIT_EMPTY = 0xe300041du,
  QXNEGO_E_1054_RESP_EMPTY = 0xe300041eu,
};

// A candidate's state.
enum NegMechState_et : std::int32_t {
  NEG_MECH_STATE_INVALID = 0,
  NEG_MECH_STATE_AVAILABLE = 1,
  NEG_MECH_STATE_SELECTED = 2,
  NEG_MECH_STATE_REJECTED = 3,
};

// The cause of a candidate's last state change.
enum NegMechReason_et : std::int32_t {
  NEG_MECH_REASON_INVALID = 0,
  NEG_MECH_REASON_AVAILABLE = 1,
  NEG_MECH_REASON_GSSAPI_ERROR = 2,
  NEG_MECH_REASON_NOT_AVAILABLE_AT_CLIENT = 3,
  NEG_MECH_REASON_NOT_AVAILABLE_AT_SERVER = 4,
  NEG_MECH_REASON_DUE_TO_POLICY = 5,
  NEG_MECH_REASON_DUE_TO_RANK = 6,
  NEG_MECH_REASON_SSO_REQUIRED = 7,
  NEG_MECH_REASON_AUTHID_NOT_AVAILABLE = 8,
  NEG_MECH_REASON_AUTHORIZATION_REQUIRED = 9,
};

// A negotiation state, own or the peer's.
enum NegState_et : std::int32_t {
  NEG_STATE_INVALID = 0,
  NEG_STATE_COMPLETED = 1,
  NEG_STATE_INCOMPLETE = 2,
  NEG_STATE_REJECT = 3,
  NEG_STATE_REQUEST_MIC = 4,
};

// Which of the two context tokens; 0 and 3 are invalid.
enum NegMechTokenType_et : std::uint32_t {
  NEG_MECH_TOKENTYPE_INIT = 1,  // NegTokenInit
  NEG_MECH_TOKENTYPE_RESP = 2,  // NegTokenResp
};

// One candidate mechanism of a context.
struct NegMechEntry_desc {
  std::uint32_t IsMechStateChanged;  // goes into the next token; cleared once encoded
  // The mechanism table's OID for configured candidates (shared, never
  // released by a context); &MechOidFromPeer for a peer-only candidate.
  qxgss_OID pMechOid;
  NegMechState_et MechState;
  NegMechReason_et MechReason;
  OM_uint32 GssMajorStatus;
  OM_uint32 GssMinorStatus;
  qxgss_buffer_desc GssMinorStatusText;  // owned
  qxgss_buffer_desc InputToken;          // owned: the candidate's token from the peer
  qxgss_buffer_desc OutputToken;         // owned: the candidate's token for the peer
  qxgss_buffer_desc SsoAuthenticationIdBuf;  // owned
  std::uint32_t IsMechInPeer;
  std::uint32_t IsMechLocal;
  qxgss_OID_desc MechOidFromPeer;  // octets owned; used by peer-only candidates
  std::int32_t MechIndex;
  qxgss_cred_id_t pMechCredential;
  qxgss_ctx_id_t pMechContext;
  qxgss_OID pMechType;
  OM_uint32 RetFlags;
  OM_uint32 TimeRec;
  qxgss_name_t pSrcName;
  qxgss_cred_id_t pDelegatedCredHandle;
  std::uint32_t IsCtxEstablished;
  std::uint32_t AuthenticationSupported;
  std::uint32_t AuthorizationSupported;
  std::int32_t MechanismRank;
  std::int32_t SingleSignOn;
};

// The ordered candidate list; pNegMech is a malloc'ed array of Count entries.
struct NegMechList_desc {
  std::uint32_t Count;
  NegMechEntry_desc* pNegMech;
};

// One event of the negotiation log.
struct NegLogRecord_t {
  qxgss_OID_desc MechOid;  // octets owned; empty for a record about the whole negotiation
  std::int32_t MechState;
  std::int32_t MechReason;
  OM_uint32 GssMajorStatus;
  OM_uint32 GssMinorStatus;
  qxgss_buffer_desc GssMinorStatusText;  // owned copy
  std::int32_t MechIndex;
  std::uint32_t IsCtxEstablished;
  std::uint32_t IsInitiator;
  std::uint32_t TokenNum;
  std::uint32_t IsPolicyApplied;
  std::int32_t NegState;
  std::int32_t NegStateFromPeer;
  char* pszLogString;  // owned
  std::uint64_t ElapsedTime;  // milliseconds since BaseTime
};

// The per-context log; pRecords is a malloc'ed array of MaxCount records.
struct NegLog_desc {
  std::uint32_t Count;
  std::uint32_t MaxCount;
  NegLogRecord_t* pRecords;
  std::uint64_t BaseTime;  // wall-clock milliseconds at context creation
};

// The negotiation state of one context.
struct NegContext_desc {
  std::uint32_t IsInitiator;
  std::uint32_t TokenNum;  // 0 in the first step, +1 at the start of every later one
  qxgss_buffer_desc AuthenticationIdBuf;  // owned
  std::uint32_t IsSso;
  qxgss_buffer_desc UserNameBuf;     // owned
  qxgss_buffer_desc ProfileNameBuf;  // owned
  std::uint32_t IsPolicyApplied;
  NegMechList_desc NegMechList;
  NegLog_desc NegLog;
  NegState_et NegState;
  NegState_et NegStateFromPeer;
  std::int32_t SelectedMechInfoIndex;  // -1 until selection
  std::int32_t SelectedMechListIndex;  // -1 until selection
};
