// The negotiation engine: the candidates' credential and context steps,
// the acceptor's mechanism policy and authorisation rule, the selection,
// and the results of a step. A candidate's own failure never fails a
// step: the candidate is rejected with its statuses and its mechanism's
// text, and the others go on.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "gssp2qxnego/qxnego_internal.h"
#include "gssp2qxnego/qxnego_log.h"
#include "qvel/qvel_logondata.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qvellogon.h"
#include "qxgss/qxgssconstants.h"
#include "platform/secret.h"

namespace {

constexpr char kNoDisplayStatus[] = "(display_status function not available)";

// The function table of a configured candidate; none for a candidate that
// only the peer knows or whose mechanism is gone.
const qxgss_ftn_table_struct* tableOf(const NegMechEntry_desc& e) {
  // MechIndex indexes the global pMechInfo, so it is checked against 0 and MechCount before use;
  // with MechCount 3, index 3 already yields null. Callers must expect null, and must test each
  // slot of a returned table as well, because a mechanism may leave functions out.
  if (!e.IsMechLocal || e.MechIndex < 0 || e.MechIndex >= MechCount || pMechInfo == nullptr) return nullptr;
  return pMechInfo[e.MechIndex].pMechFtnTable;
}

void logEvent(NegContext_desc* pCtx, const char* psz, const NegMechEntry_desc* pEntry = nullptr) {
  QXNEGO_INT_NegLogEntry(nullptr, psz, pEntry, pCtx);
}

bool isEmpty(const qxgss_buffer_desc& b) { return b.length == 0 || b.value == nullptr; }

// A heap copy of n bytes into an empty buffer; false when memory runs out.
bool copyInto(const void* p, std::size_t n, qxgss_buffer_t pOut) {
  pOut->length = 0;
  pOut->value = nullptr;
  // Zero bytes count as success with an empty buffer. Calling malloc(0) instead could return null,
  // which would look like running out of memory. The old pointer in pOut has already been
  // overwritten at this point, so an owning buffer must be released before it is passed in.
  if (n == 0) return true;
  void* pCopy = std::malloc(n);
  if (pCopy == nullptr) return false;
  std::memcpy(pCopy, p, n);
  pOut->value = pCopy;
  pOut->length = n;
  return true;
}

// A copy of a buffer's bytes that may hold a logon text with a password;
// false when memory runs out.
bool copySecret(const qxgss_buffer_desc& b, plat::SecretText& out) {
  // The exception is turned into a false result here, because the callers report memory shortage
  // as a status pair. The bytes are copied by length, but the callers read the result through
  // c_str(), which also supplies the terminator that a counted buffer need not have.
  try {
    out.assign(static_cast<const char*>(b.value), b.value != nullptr ? b.length : 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Takes a parsed text into an owned buffer (empty when absent) and frees it.
bool takeText(char** ppsz, qxgss_buffer_t pOut) {
  bool ok = true;
  // A null or empty text leaves pOut untouched; a non-empty one first releases the bytes pOut
  // held. The parsed text is freed on both paths, even when the copy fails, so the caller has
  // nothing left to clean up.
  if (*ppsz != nullptr && **ppsz != 0) {
    gssp_release_buffer(nullptr, pOut);
    ok = copyInto(*ppsz, std::strlen(*ppsz), pOut);
  }
  qvel_free_secret_text(ppsz);
  return ok;
}

// Rejects a candidate whose credential or context step failed (reason 2),
// with the failed call's statuses and its mechanism's text for the minor
// status. A context step's candidate context is deleted first. Fails the
// whole step only when that deletion or the copy of the text fails.
OM_uint32 markFailed(OM_uint32* pMinor, NegMechEntry_desc* e, OM_uint32 failedMajor, OM_uint32 failedMinor,
                     bool fContextStep) {
  // The table may be null here, since a candidate without a usable mechanism is also rejected
  // through this function. That is why the deletion and the text lookup below both test it first.
  const qxgss_ftn_table_struct* t = tableOf(*e);
  OM_uint32 minor = 0;
  if (fContextStep) {
    if (e->pMechContext != nullptr && t != nullptr && t->ftn_gssp_delete_sec_context != nullptr) {
      OM_uint32 major = t->ftn_gssp_delete_sec_context(&minor, &e->pMechContext, nullptr);
      if (GSS_ERROR(major)) return qxnego_result(pMinor, major, minor);
    }
    // The pointer is cleared even if the mechanism has no delete function, so that neither a later
    // step nor QXNEGO_INT_ReleaseNegMechList uses the failed context again.
    e->pMechContext = nullptr;
  }
  qxgss_buffer_desc text{0, nullptr};
  bool fMechText = false;
  // The mechanism is asked once, with the message context at 0, so the first message is the one
  // kept. A failed call or an empty text counts as no text, and the fixed fallback below takes its
  // place.
  if (t != nullptr && t->ftn_gssp_display_status != nullptr) {
    OM_uint32 context = 0;
    OM_uint32 major =
        t->ftn_gssp_display_status(&minor, failedMinor, GSS_C_MECH_CODE, e->pMechOid, &context, &text);
    fMechText = major == GSS_S_COMPLETE && !isEmpty(text);
    if (!fMechText) gssp_release_buffer(nullptr, &text);
  }
  // sizeof counts the terminating zero, which is no part of a counted buffer: the array has 40
  // bytes and the length becomes 39. The const_cast is harmless because
  // QXNEGO_INT_NegMechStateChange takes the text as const and copies it, which is also why the
  // mechanism's text can be released right after.
  const qxgss_buffer_desc fallback{sizeof kNoDisplayStatus - 1, const_cast<char*>(kNoDisplayStatus)};
  OM_uint32 major = QXNEGO_INT_NegMechStateChange(&minor, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_GSSAPI_ERROR,
                                                  failedMajor, failedMinor, fMechText ? &text : &fallback, e);
  if (fMechText) gssp_release_buffer(nullptr, &text);
  return qxnego_result(pMinor, major, minor);
}

// The common entry check of the steps that walk the list. It returns GSS_S_COMPLETE when there is
// at least one entry, and otherwise a failure whose minor status tells a missing context, a
// missing array and a zero count apart. The callers pass any other major straight on.
OM_uint32 checkList(OM_uint32* pMinor, const NegContext_desc* pCtx) {
  if (pCtx == nullptr) return qxnego_result(pMinor, GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  if (pCtx->NegMechList.pNegMech == nullptr) return qxnego_result(pMinor, GSS_S_FAILURE, QXNEGO_E_EMPTY_LIST);
  if (pCtx->NegMechList.Count == 0) return qxnego_result(pMinor, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  return qxnego_result(pMinor, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// The authentication id a single-sign-on credential names: the user of
// the one logon-string component of its name's last element.
bool ssoAuthenticationId(NegMechEntry_desc* e, OM_uint32* pMinor, OM_uint32* pMajor) {
  *pMajor = GSS_S_COMPLETE;
  const qxgss_ftn_table_struct* t = tableOf(*e);
  if (t == nullptr || t->ftn_gssp_inquire_cred == nullptr) return false;
  qxgss_name_t pName = nullptr;
  OM_uint32 minor = 0;
  // The name is read from the credential that QXNEGO_INT_Mechs_Acquire_Creds stored in the entry,
  // so this has to run after that step. Anything but a plain GSS_S_COMPLETE means that no id was
  // found, which is no error of the step.
  if (t->ftn_gssp_inquire_cred(&minor, e->pMechCredential, &pName, nullptr, nullptr, nullptr) != GSS_S_COMPLETE) {
    return false;
  }
  plat::SecretText text;
  bool fText = pName != nullptr && pName->Count != 0 && pName->pElements != nullptr;
  // Running out of memory is recorded but does not return here, because the name still has to be
  // released below. The text is copied before that release, since the element's bytes belong to
  // the name.
  if (fText && !copySecret(pName->pElements[pName->Count - 1].Name, text)) {
    *pMajor = GSS_S_FAILURE;
    *pMinor = QXNEGO_E_CALLOC;
  }
  if (pName != nullptr) {
    // The mechanism that made the name frees it when it can, since it may have attached something
    // that the general release does not know.
    if (t->ftn_gssp_release_name != nullptr) t->ftn_gssp_release_name(&minor, &pName);
    else gssp_release_name(&minor, &pName);
  }
  // False has two meanings that the caller separates by the major status. With GSS_S_COMPLETE
  // there is no id and just this candidate drops out; with GSS_S_FAILURE memory ran out and the
  // whole step ends.
  if (!fText || *pMajor != GSS_S_COMPLETE) return false;
  qvel_logon_t pLogon = qvel_parse(text.c_str(), QVEL_FLAG_UNESCAPE_ALL);
  bool ok = false;
  // Exactly one logon component is accepted. With none or with two it would be unclear which user
  // is meant, so the candidate counts as having no id. A component without a user, or with an
  // empty one, is treated the same way.
  if (pLogon != nullptr && qvel_get_count(pLogon) == 1) {
    const qvel_buffer_t* pUser = qvel_get_user(pLogon, 0);
    if (pUser != nullptr && pUser->kb_value != nullptr && pUser->kb_length != 0) {
      gssp_release_buffer(nullptr, &e->SsoAuthenticationIdBuf);
      ok = copyInto(pUser->kb_value, pUser->kb_length, &e->SsoAuthenticationIdBuf);
    }
  }
  qvel_free(pLogon);
  return ok;
}

}  // namespace

// The central place where a candidate changes state. State and reason are checked before anything
// is written, so an out-of-range value leaves the entry as it was. The statuses are overwritten on
// each accepted call, which means that a caller passing 0, 0 wipes those of an earlier failure.
OM_uint32 QXNEGO_INT_NegMechStateChange(OM_uint32* pMinorStatus, std::int32_t MechState, std::int32_t MechReason,
                                        OM_uint32 GssMajorStatus, OM_uint32 GssMinorStatus,
                                        const qxgss_buffer_desc* pGssMinorStatusText, NegMechEntry_desc* e) {
  if (e == nullptr) return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE,
                                         QXNEGO_E_MEMORY_ACCESS);
  // This is a range check on the enum order: a new state or reason is accepted without changes
  // here only if its value lies between the two named ends.
  if (MechState < NEG_MECH_STATE_AVAILABLE || MechState > NEG_MECH_STATE_REJECTED) {
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_BAD_MECH_STATE);
  }
  if (MechReason < NEG_MECH_REASON_AVAILABLE || MechReason > NEG_MECH_REASON_AUTHORIZATION_REQUIRED) {
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_BAD_MECH_REASON);
  }
  e->MechState = static_cast<NegMechState_et>(MechState);
  e->MechReason = static_cast<NegMechReason_et>(MechReason);
  e->GssMajorStatus = GssMajorStatus;
  e->GssMinorStatus = GssMinorStatus;
  // A null text keeps the one the entry already has, while an empty buffer replaces it with
  // nothing. The new copy is made before the old text is released, so a failed allocation does not
  // lose the old text, although state, reason and statuses have been updated by then.
  if (pGssMinorStatusText != nullptr) {
    qxgss_buffer_desc copy{0, nullptr};
    const std::size_t n = pGssMinorStatusText->value != nullptr ? pGssMinorStatusText->length : 0;
    if (!copyInto(pGssMinorStatusText->value, n, &copy)) {
      return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_MALLOC);
    }
    gssp_release_buffer(nullptr, &e->GssMinorStatusText);
    e->GssMinorStatusText = copy;
  }
  // Set on each successful change, even when the new state equals the old one.
  e->IsMechStateChanged = 1;
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Gets a credential for each candidate still available and stores it in the entry, where the
// context steps and the single-sign-on lookup find it. A mechanism's refusal rejects that
// candidate through markFailed. The step itself fails on a bad list, on a name that cannot be
// built, or when markFailed cannot record the rejection.
OM_uint32 QXNEGO_INT_Mechs_Acquire_Creds(OM_uint32* pMinorStatus, const QxnegoCredDescStruct* pCred,
                                         NegContext_desc* pCtx) {
  if (OM_uint32 major = checkList(pMinorStatus, pCtx); major != GSS_S_COMPLETE) return major;
  // These are the GSS-API usage values for initiating and accepting; they apply when the caller
  // gives no credential description of its own.
  const qxgss_cred_usage_t defaultUsage = pCtx->IsInitiator ? 1 : 2;
  if (pCred == nullptr && !pCtx->IsInitiator) {
    logEvent(pCtx, "QXNEGO_INT_Mechs_Acquire_Creds: acquire_cred not needed for NULL credential at Server");
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  for (std::uint32_t i = 0; i < pCtx->NegMechList.Count; ++i) {
    NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
    if (e->MechState != NEG_MECH_STATE_AVAILABLE) continue;
    const qxgss_ftn_table_struct* t = tableOf(*e);
    // Having no acquire_cred is no failure: the candidate stays available, and its entry goes into
    // the context step with the credential handle it already has.
    if (t == nullptr || t->ftn_gssp_acquire_cred == nullptr) {
      logEvent(pCtx, "QXNEGO_INT_Mechs_Acquire_Creds: acquire_cred not supported, skip for this mechanism", e);
      continue;
    }
    OM_uint32 minor = 0;
    // Each candidate gets a name of its own: a mechanism may attach state
    // of its own to the name it is given (the Kerberos bridge attaches a
    // system name), which only its own release_name can free.
    qxgss_name_t pName = nullptr;
    if (OM_uint32 major = QXNEGO_INT_CredName(&minor, pCred, &pName); major != GSS_S_COMPLETE) {
      return qxnego_result(pMinorStatus, major, minor);
    }
    // The set holds just this candidate's OID, so that the mechanism is asked for a credential of
    // its own kind and no other.
    qxgss_OID_set pSet = nullptr;
    OM_uint32 major = gssp_create_empty_oid_set(&minor, &pSet);
    if (major == GSS_S_COMPLETE) major = gssp_add_oid_set_member(&minor, e->pMechOid, &pSet);
    // If building the set failed, acquire_cred is skipped and the set's error stays in major. It
    // then takes the same path as a refused credential below and rejects this one candidate. Set
    // and name are released in either case.
    if (major == GSS_S_COMPLETE) {
      major = t->ftn_gssp_acquire_cred(&minor, pName, pCred != nullptr ? pCred->TimeReq : 0xffffffffu, pSet,
                                       pCred != nullptr ? pCred->CredUsage : defaultUsage, &e->pMechCredential,
                                       nullptr, nullptr);
    }
    gssp_release_oid_set(nullptr, &pSet);
    if (pName != nullptr) {
      OM_uint32 scratch = 0;
      if (t->ftn_gssp_release_name != nullptr) t->ftn_gssp_release_name(&scratch, &pName);
      else gssp_release_name(&scratch, &pName);
    }
    if (GSS_ERROR(major)) {
      // After a failed call the handle's content is not relied on. Clearing it keeps
      // QXNEGO_INT_ReleaseNegMechList from releasing a credential that was never acquired.
      e->pMechCredential = nullptr;
      OM_uint32 stepMinor = 0;
      OM_uint32 stepMajor = markFailed(&stepMinor, e, major, minor, false);
      if (stepMajor != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, stepMajor, stepMinor);
      logEvent(pCtx, "QXNEGO_INT_Mechs_Acquire_Creds: acquire_cred failed for mechanism", e);
    } else {
      logEvent(pCtx, "QXNEGO_INT_Mechs_Acquire_Creds: acquire_cred succeeded for mechanism", e);
    }
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Splits the logon text into user, profile and authentication id, and stores them in the context
// for the policy and authorisation steps. If the text names no authentication id, the available
// candidates are searched for one in their credentials, so the credentials must have been acquired
// before this runs.
OM_uint32 QXNEGO_INT_SetAuthInfo(OM_uint32* pMinorStatus, const QxnegoCredDescStruct* pCred,
                                 NegContext_desc* pCtx) {
  if (pCtx == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  pCtx->IsSso = 0;
  qxgss_name_t pName = nullptr;
  {
    OM_uint32 minor = 0;
    OM_uint32 major = QXNEGO_INT_CredName(&minor, pCred, &pName);
    if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
  }
  // The deciphered name is zeroed when released, whichever way this ends.
  struct NameHolder {
    qxgss_name_t& p;
    ~NameHolder() { gssp_release_name(nullptr, &p); }
  } holder{pName};
  // The logon text is taken from the last element of the name. With no name or an empty last
  // element, parsing is skipped and the single-sign-on search below decides.
  if (pName != nullptr && pName->Count != 0 && pName->pElements != nullptr &&
      !isEmpty(pName->pElements[pName->Count - 1].Name)) {
    plat::SecretText text;
    if (!copySecret(pName->pElements[pName->Count - 1].Name, text)) {
      return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);
    }
    char *pszAuthcid = nullptr, *pszUser = nullptr, *pszProfile = nullptr;
    OM_uint32 minor = 0;
    OM_uint32 major = qvel_parse_logon_f(QXNEGO_INT_mapper, &minor, text.c_str(), nullptr, &pszAuthcid, nullptr, nullptr,
                                         nullptr, nullptr, &pszUser, &pszProfile, nullptr, nullptr, nullptr,
                                         QVEL_FLAG_UNESCAPE_ALL);
    if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
    bool ok = takeText(&pszUser, &pCtx->UserNameBuf);
    // takeText stands on the left of && on purpose: it runs even if an earlier copy failed, so all
    // three parsed texts are freed. Written the other way round, a failure on the user name would
    // leak the profile and the authentication id.
    ok = takeText(&pszProfile, &pCtx->ProfileNameBuf) && ok;
    ok = takeText(&pszAuthcid, &pCtx->AuthenticationIdBuf) && ok;
    if (!ok) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);
    // An authentication id in the context ends the work here: no candidate is rejected for lacking
    // single sign-on, and IsSso stays 0.
    if (!isEmpty(pCtx->AuthenticationIdBuf)) return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  // No authentication id in the logon text: each candidate must find one
  // in its own credential (single sign-on).
  bool fWithoutId = false;  // a candidate was dropped for want of an authentication id
  bool fLeft = false;       // a candidate is still in the running
  for (std::uint32_t i = 0; pCtx->NegMechList.pNegMech != nullptr && i < pCtx->NegMechList.Count; ++i) {
    NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
    // Candidates rejected earlier are skipped and set neither flag. If none was available to begin
    // with, both flags stay false and the step succeeds; the lack of candidates is then reported
    // by QXNEGO_INT_SelectMechanism.
    if (e->MechState != NEG_MECH_STATE_AVAILABLE) continue;
    if (e->SingleSignOn == 0) {
      QXNEGO_INT_NegMechStateChange(nullptr, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_SSO_REQUIRED, 0, 0, nullptr, e);
      logEvent(pCtx, "QXNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism", e);
      fWithoutId = true;
      continue;
    }
    OM_uint32 minor = 0, major = GSS_S_COMPLETE;
    if (ssoAuthenticationId(e, &minor, &major)) {
      // One hit is enough to set IsSso for the whole context, but the id itself stays in the
      // candidate's entry. QXNEGO_INT_Apply_Policy_Info later looks there for it.
      pCtx->IsSso = 1;
      fLeft = true;
      continue;
    }
    if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
    QXNEGO_INT_NegMechStateChange(nullptr, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_AUTHID_NOT_AVAILABLE, 0, 0,
                                  nullptr, e);
    logEvent(pCtx, "QXNEGO_INT_SetAuthInfo: Could not get Authentication ID for SSO", e);
    fWithoutId = true;
  }
  // Nothing can go on without an authentication id (a JWT credential names
  // no user: its token is no id and is never sent as one). The logon ends
  // here with the status that says what is missing, before any token.
  if (fWithoutId && !fLeft) {
    logEvent(pCtx, "QXNEGO_INT_SetAuthInfo: No Authentication ID: give authcid= in the logon data");
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1052_NO_AUTHID);
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Runs one init_sec_context round for each candidate that is neither rejected nor established.
// Flags, lifetime and mechanism type go into the candidate's entry rather than to the caller,
// because it is not yet known who will be chosen; QXNEGO_INT_SetReturns hands over the selected
// candidate's values later. The caller's output pointers serve here merely to tell which values
// are wanted.
OM_uint32 QXNEGO_INT_Mechs_Init_Contexts(OM_uint32* pMinorStatus, qxgss_name_t pTargetName, OM_uint32 ReqFlags,
                                         OM_uint32 TimeReq, qxgss_channel_bindings_t pInputChanBindings,
                                         qxgss_OID* ppActualMechType, OM_uint32* pRetFlags, OM_uint32* pTimeRec,
                                         NegContext_desc* pCtx) {
  if (OM_uint32 major = checkList(pMinorStatus, pCtx); major != GSS_S_COMPLETE) return major;
  for (std::uint32_t i = 0; i < pCtx->NegMechList.Count; ++i) {
    NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
    // An established context must not be stepped again, and a rejected candidate has no context
    // left to continue.
    if (e->MechState == NEG_MECH_STATE_REJECTED || e->IsCtxEstablished) continue;
    const qxgss_ftn_table_struct* t = tableOf(*e);
    OM_uint32 minor = 0, stepMinor = 0;
    if (t == nullptr || t->ftn_gssp_init_sec_context == nullptr) {
      OM_uint32 stepMajor = markFailed(&stepMinor, e, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT, true);
      if (stepMajor != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, stepMajor, stepMinor);
      continue;
    }
    // The token of the previous round is released first, because the mechanism writes the new one
    // into the same buffer and the old bytes would otherwise leak.
    gssp_release_buffer(nullptr, &e->OutputToken);
    OM_uint32 major = t->ftn_gssp_init_sec_context(
        &minor, e->pMechCredential, &e->pMechContext, pTargetName, e->pMechOid, ReqFlags, TimeReq,
        pInputChanBindings, &e->InputToken, ppActualMechType != nullptr ? &e->pMechType : nullptr, &e->OutputToken,
        pRetFlags != nullptr ? &e->RetFlags : nullptr, pTimeRec != nullptr ? &e->TimeRec : nullptr);
    if (GSS_ERROR(major)) {
      OM_uint32 stepMajor = markFailed(&stepMinor, e, major, minor, true);
      if (stepMajor != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, stepMajor, stepMinor);
      logEvent(pCtx, "QXNEGO_INT_Mechs_Init_Contexts: init_sec_context failed for mechanism", e);
    } else if (major & GSS_S_CONTINUE_NEEDED) {
      logEvent(pCtx, "QXNEGO_INT_Mechs_Init_Contexts: Continue needed for mechanism to establish context", e);
    } else {
      e->IsCtxEstablished = 1;
      logEvent(pCtx, "QXNEGO_INT_Mechs_Init_Contexts: Mechanism established context", e);
    }
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// The acceptor's counterpart of QXNEGO_INT_Mechs_Init_Contexts, with the same rules for skipping
// and rejecting. Source name and delegated credential are also collected in the entry; they belong
// to it until QXNEGO_INT_SetReturns copies the name and hands over the credential, or the list is
// released.
OM_uint32 QXNEGO_INT_Mechs_Accept_Contexts(OM_uint32* pMinorStatus, qxgss_channel_bindings_t pInputChanBindings,
                                           qxgss_name_t* ppSrcName, qxgss_OID* ppMechType, OM_uint32* pRetFlags,
                                           OM_uint32* pTimeRec, qxgss_cred_id_t* ppDelegatedCredHandle,
                                           NegContext_desc* pCtx) {
  if (OM_uint32 major = checkList(pMinorStatus, pCtx); major != GSS_S_COMPLETE) return major;
  for (std::uint32_t i = 0; i < pCtx->NegMechList.Count; ++i) {
    NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
    if (e->MechState == NEG_MECH_STATE_REJECTED || e->IsCtxEstablished) continue;
    const qxgss_ftn_table_struct* t = tableOf(*e);
    OM_uint32 minor = 0, stepMinor = 0;
    if (t == nullptr || t->ftn_gssp_accept_sec_context == nullptr) {
      OM_uint32 stepMajor = markFailed(&stepMinor, e, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT, true);
      if (stepMajor != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, stepMajor, stepMinor);
      continue;
    }
    gssp_release_buffer(nullptr, &e->OutputToken);
    OM_uint32 major = t->ftn_gssp_accept_sec_context(
        &minor, &e->pMechContext, e->pMechCredential, &e->InputToken, pInputChanBindings,
        ppSrcName != nullptr ? &e->pSrcName : nullptr, ppMechType != nullptr ? &e->pMechType : nullptr,
        &e->OutputToken, pRetFlags != nullptr ? &e->RetFlags : nullptr, pTimeRec != nullptr ? &e->TimeRec : nullptr,
        ppDelegatedCredHandle != nullptr ? &e->pDelegatedCredHandle : nullptr);
    if (GSS_ERROR(major)) {
      OM_uint32 stepMajor = markFailed(&stepMinor, e, major, minor, true);
      if (stepMajor != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, stepMajor, stepMinor);
      logEvent(pCtx, "QXNEGO_INT_Mechs_Accept_Contexts: accept_sec_context failed for mechanism", e);
    } else if (major & GSS_S_CONTINUE_NEEDED) {
      logEvent(pCtx, "QXNEGO_INT_Mechs_Accept_Contexts: Continue needed for mechanism to establish context", e);
    } else {
      e->IsCtxEstablished = 1;
      logEvent(pCtx, "QXNEGO_INT_Mechs_Accept_Contexts: Mechanism established context", e);
    }
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Rejects the candidates that the policy of the user logging on does not list. It takes effect
// once per context, and IsPolicyApplied is also what QXNEGO_INT_SelectMechanism waits for before
// it chooses. If the policy lookup itself fails, the flag stays unset, so a later call tries again
// and no mechanism can be chosen meanwhile.
OM_uint32 QXNEGO_INT_Apply_Policy_Info(OM_uint32* pMinorStatus, const qxgss_buffer_desc* /*pUserNameBuf*/,
                                       NegContext_desc* pCtx) {
  if (pCtx == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_MEMORY_ACCESS);
  }
  if (pCtx->IsPolicyApplied) return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  const qxgss_buffer_desc* pAuthId = &pCtx->AuthenticationIdBuf;
  if (pCtx->IsSso) {
    // Under single sign-on the context holds no id of its own, so the first candidate in list
    // order that is not rejected and has found one supplies it.
    for (std::uint32_t i = 0; pCtx->NegMechList.pNegMech != nullptr && i < pCtx->NegMechList.Count; ++i) {
      const NegMechEntry_desc& e = pCtx->NegMechList.pNegMech[i];
      if (e.MechState != NEG_MECH_STATE_REJECTED && !isEmpty(e.SsoAuthenticationIdBuf)) {
        pAuthId = &e.SsoAuthenticationIdBuf;
        break;
      }
    }
  }
  // An explicit user name goes before the authentication id: for a logon of A acting as user B,
  // the policy of B counts.
  const qxgss_buffer_desc* pUser = !isEmpty(pCtx->UserNameBuf) ? &pCtx->UserNameBuf : pAuthId;
  if (isEmpty(*pUser)) {
    pCtx->IsPolicyApplied = 1;
    logEvent(pCtx, "QXNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (no user name)");
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  plat::SecretText user;
  if (!copySecret(*pUser, user)) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);
  qxgss_OID_set pSet = nullptr;
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_inquire_mech_policy_for_user(&minor, user.c_str(), &pSet);
  if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
  // An empty policy means no restriction, not that everything is forbidden.
  if (pSet == nullptr || pSet->count == 0) {
    pCtx->IsPolicyApplied = 1;
    gssp_release_oid_set(nullptr, &pSet);
    logEvent(pCtx, "QXNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (empty policy)");
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  std::uint32_t disallowed = 0;
  for (std::uint32_t i = 0; i < pCtx->NegMechList.Count; ++i) {
    NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
    int present = 0;
    OM_uint32 testMinor = 0;
    OM_uint32 testMajor = gssp_test_oid_set_member(&testMinor, e->pMechOid, pSet, &present);
    // present starts at 0, so a membership test that fails without setting it counts as not
    // allowed, and its statuses are kept in the rejected entry.
    if (present) continue;
    // Candidates rejected earlier are counted too, since the total is compared with the full list
    // length below. Of three candidates with one allowed, disallowed is 2 and the step succeeds,
    // even if the allowed one had already been rejected; finding that nobody is left is then up to
    // QXNEGO_INT_SelectMechanism.
    ++disallowed;
    if (e->MechState == NEG_MECH_STATE_REJECTED) continue;
    QXNEGO_INT_NegMechStateChange(nullptr, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_DUE_TO_POLICY, testMajor,
                                  testMinor, nullptr, e);
    logEvent(pCtx, "QXNEGO_INT_Apply_Policy_Info: Mechanism disallowed due to policy", e);
  }
  gssp_release_oid_set(nullptr, &pSet);
  pCtx->IsPolicyApplied = 1;
  logEvent(pCtx, "QXNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (non-empty policy)");
  if (disallowed == pCtx->NegMechList.Count) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_INT_Apply_Authorization_Rules(OM_uint32* pMinorStatus, NegContext_desc* pCtx) {
  if (pCtx == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  if (pCtx->NegMechList.pNegMech == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_EMPTY_LIST);
  // The rule matters only when the logon asks for a particular user or profile. With an
  // authentication id alone there is nothing to authorise separately, and every candidate stays as
  // it is.
  if (isEmpty(pCtx->UserNameBuf) && isEmpty(pCtx->ProfileNameBuf)) {
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  for (std::uint32_t i = 0; i < pCtx->NegMechList.Count; ++i) {
    NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
    // Dropped are candidates that authenticate but cannot authorise, that is
    // AuthenticationSupported 1 with AuthorizationSupported 0. Any other combination remains in
    // the running.
    if (e->MechState == NEG_MECH_STATE_REJECTED || e->AuthorizationSupported != 0 || e->AuthenticationSupported != 1) {
      continue;
    }
    QXNEGO_INT_NegMechStateChange(nullptr, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_AUTHORIZATION_REQUIRED, 0, 0,
                                  nullptr, e);
    logEvent(pCtx, "QXNEGO_INT_Apply_Authorization_Rules: Authorization required but not supported by mechanism", e);
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Decides whether the negotiation is finished. List order is rank, with the best first.
// GSS_S_COMPLETE means that the check went through, not that a mechanism was chosen: while the
// best candidate is still working, NegState is left unchanged and the caller has to look there.
OM_uint32 QXNEGO_INT_SelectMechanism(OM_uint32* pMinorStatus, NegContext_desc* pCtx) {
  if (pCtx == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_MEMORY_ACCESS);
  }
  NegMechList_desc& list = pCtx->NegMechList;
  if (list.pNegMech == nullptr || list.Count == 0) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  }
  // The peer has already declared the end, so there is no ranking left to do. The index chosen
  // earlier must still point into the list at an established context, otherwise the peer's claim
  // does not match this side and the step fails.
  if (pCtx->NegStateFromPeer == NEG_STATE_COMPLETED) {
    const std::int32_t k = pCtx->SelectedMechListIndex;
    if (k < 0 || static_cast<std::uint32_t>(k) >= list.Count || !list.pNegMech[k].IsCtxEstablished) {
      return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_INTERNAL);
    }
    pCtx->NegState = NEG_STATE_COMPLETED;
    logEvent(pCtx, "QXNEGO_INT_SelectMechanism: Negotiation State set to Completed", &list.pNegMech[k]);
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  std::int32_t first = -1;
  for (std::uint32_t i = 0; i < list.Count; ++i) {
    const NegMechState_et s = list.pNegMech[i].MechState;
    // A choice is made once: a candidate in any other state, such as one already selected, makes a
    // second pass an error.
    if (s != NEG_MECH_STATE_AVAILABLE && s != NEG_MECH_STATE_REJECTED) {
      return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_BAD_NEG_STATE);
    }
    if (s == NEG_MECH_STATE_AVAILABLE && first < 0) first = static_cast<std::int32_t>(i);
  }
  if (first < 0) {
    pCtx->NegState = NEG_STATE_REJECT;
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  }
  // Only the best-ranked candidate still in the running may be chosen: a
  // later one that is already established waits while it works.
  NegMechEntry_desc& f = list.pNegMech[first];
  // Suppose entry 0 is rejected, entry 1 is available but unfinished and entry 2 is established:
  // first is 1, so nothing is chosen yet. Once entry 1 is established it wins and entry 2 is
  // rejected by rank; if entry 1 fails instead, entry 2 becomes first on the next call.
  if (f.IsCtxEstablished && pCtx->IsPolicyApplied) {
    pCtx->NegState = NEG_STATE_COMPLETED;
    pCtx->SelectedMechInfoIndex = f.MechIndex;
    pCtx->SelectedMechListIndex = first;
    for (std::uint32_t i = 0; i < list.Count; ++i) {
      NegMechEntry_desc* e = &list.pNegMech[i];
      if (e->MechState != NEG_MECH_STATE_AVAILABLE) continue;
      // Winner and losers get the same reason, rank, and differ in their state. Entries rejected
      // earlier are skipped above, so they keep the reason and statuses of their real failure.
      QXNEGO_INT_NegMechStateChange(nullptr, e == &f ? NEG_MECH_STATE_SELECTED : NEG_MECH_STATE_REJECTED,
                                    NEG_MECH_REASON_DUE_TO_RANK, 0, 0, nullptr, e);
      logEvent(pCtx, "QXNEGO_INT_SelectMechanism: A mechanism has been selected", e);
    }
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_INT_SetReturns(OM_uint32* pMinorStatus, NegContext_desc* pCtx, qxgss_name_t* ppSrcName,
                                qxgss_OID* ppActualMechType, OM_uint32* pRetFlags, OM_uint32* pTimeRec,
                                qxgss_cred_id_t* ppDelegatedCredHandle) {
  // The outputs are set before any check, so an early return leaves no stale values with the
  // caller. Until a mechanism is selected, the type reported is that of the negotiation mechanism
  // itself.
  if (ppSrcName != nullptr) *ppSrcName = nullptr;
  if (ppActualMechType != nullptr) *ppActualMechType = pQxnegoMechOid;
  if (pRetFlags != nullptr) *pRetFlags = 0;
  if (pTimeRec != nullptr) *pTimeRec = 0;
  if (ppDelegatedCredHandle != nullptr) *ppDelegatedCredHandle = nullptr;
  if (pCtx == nullptr) return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE,
                                            QXNEGO_E_NO_MECHS);
  if (OM_uint32 major = checkList(pMinorStatus, pCtx); major != GSS_S_COMPLETE) return major;
  switch (pCtx->NegState) {
    case NEG_STATE_COMPLETED: {
      const std::int32_t k = pCtx->SelectedMechListIndex;
      if (k < 0 || static_cast<std::uint32_t>(k) >= pCtx->NegMechList.Count ||
          pCtx->NegMechList.pNegMech[k].MechState != NEG_MECH_STATE_SELECTED) {
        return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NOTHING_SELECTED);
      }
      NegMechEntry_desc& e = pCtx->NegMechList.pNegMech[k];
      OM_uint32 minor = 0;
      if (ppSrcName != nullptr && e.pSrcName != nullptr) {
        // The caller gets a copy of its own, because the entry keeps its name and
        // QXNEGO_INT_ReleaseNegMechList frees it with the list.
        OM_uint32 major = gssp_duplicate_name(&minor, e.pSrcName, ppSrcName);
        if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
      }
      // A candidate that was not asked for its type is known by its OID.
      if (ppActualMechType != nullptr) *ppActualMechType = e.pMechType != nullptr ? e.pMechType : e.pMechOid;
      if (pRetFlags != nullptr) *pRetFlags = e.RetFlags;
      if (pTimeRec != nullptr) *pTimeRec = e.TimeRec;
      if (ppDelegatedCredHandle != nullptr) {
        *ppDelegatedCredHandle = e.pDelegatedCredHandle;
        // Ownership moves to the caller. Without clearing the entry, releasing the list would
        // release a credential the caller still uses. A second call therefore returns no delegated
        // credential.
        e.pDelegatedCredHandle = nullptr;
      }
      return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
    }
    case NEG_STATE_INCOMPLETE: return qxnego_result(pMinorStatus, GSS_S_CONTINUE_NEEDED, QXNEGO_S_CONTINUE_NEEDED);
    case NEG_STATE_REJECT: return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
    case NEG_STATE_REQUEST_MIC: return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_UNSUPPORTED_NEG_STATE);
    default: return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_BAD_NEG_STATE);
  }
}

// Frees what the entries own and then the array. A failing mechanism does not stop the loop; the
// error is remembered and reported at the end, so the list is gone even when the result is a
// failure.
OM_uint32 QXNEGO_INT_ReleaseNegMechList(OM_uint32* pMinorStatus, NegMechList_desc* pList) {
  if (pList == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_INVALID_INPUT);
  }
  OM_uint32 lastMajor = GSS_S_COMPLETE, lastMinor = QXNEGO_S_SUCCESS;
  const auto remember = [&](OM_uint32 major, OM_uint32 minor) {
    if (GSS_ERROR(major)) lastMajor = major, lastMinor = minor;
  };
  for (std::uint32_t i = 0; pList->pNegMech != nullptr && i < pList->Count; ++i) {
    NegMechEntry_desc* e = &pList->pNegMech[i];
    OM_uint32 minor = 0;
    gssp_release_buffer(nullptr, &e->GssMinorStatusText);
    // The tokens go through the secure release, unlike the plain texts around them, since they may
    // carry credential material.
    gssp_release_secure_buffer(nullptr, &e->InputToken);
    gssp_release_secure_buffer(nullptr, &e->OutputToken);
    gssp_release_buffer(nullptr, &e->SsoAuthenticationIdBuf);
    // Credentials, contexts and names go back to the mechanism that made them, and this needs its
    // function table. The list must therefore be released while pMechInfo is still in place;
    // afterwards tableOf returns null and the handles cannot be given back.
    const qxgss_ftn_table_struct* t = tableOf(*e);
    if (t != nullptr && t->ftn_gssp_release_cred != nullptr) {
      if (e->pMechCredential != nullptr) remember(t->ftn_gssp_release_cred(&minor, &e->pMechCredential), minor);
      if (e->pDelegatedCredHandle != nullptr) {
        remember(t->ftn_gssp_release_cred(&minor, &e->pDelegatedCredHandle), minor);
      }
    }
    if (e->pMechContext != nullptr && t != nullptr && t->ftn_gssp_delete_sec_context != nullptr) {
      remember(t->ftn_gssp_delete_sec_context(&minor, &e->pMechContext, nullptr), minor);
    }
    if (e->pSrcName != nullptr) {
      if (t != nullptr && t->ftn_gssp_release_name != nullptr) remember(t->ftn_gssp_release_name(&minor, &e->pSrcName), minor);
      else remember(gssp_release_name(&minor, &e->pSrcName), minor);
    }
    std::free(e->MechOidFromPeer.elements);
    e->MechOidFromPeer.elements = nullptr;
    e->MechOidFromPeer.length = 0;
  }
  std::free(pList->pNegMech);
  // Null pointer and zero count make a repeated release harmless, and checkList rejects the list
  // from now on.
  pList->pNegMech = nullptr;
  pList->Count = 0;
  return qxnego_result(pMinorStatus, lastMajor, lastMinor);
}

// Releases what the context holds, but not the NegContext_desc itself, which remains the caller's
// to free. The result is that of the list release; the log is released last and even when a
// mechanism reported an error.
OM_uint32 QXNEGO_INT_ReleaseNegContext(OM_uint32* pMinorStatus, NegContext_desc* pCtx) {
  if (pCtx == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  }
  gssp_release_buffer(nullptr, &pCtx->AuthenticationIdBuf);
  gssp_release_buffer(nullptr, &pCtx->UserNameBuf);
  gssp_release_buffer(nullptr, &pCtx->ProfileNameBuf);
  OM_uint32 major = QXNEGO_INT_ReleaseNegMechList(pMinorStatus, &pCtx->NegMechList);
  QXNEGO_INT_ReleaseNegLog(&pCtx->NegLog);
  return major;
}
