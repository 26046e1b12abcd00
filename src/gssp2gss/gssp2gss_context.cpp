// Context establishment of the Kerberos bridge (initiator only): the
// system library's tokens travel behind the bridge's header, the gateway's
// first reply says whether it wants the user's extra logon data, and the
// context completes only once the system library has authenticated the
// gateway (mutual authentication).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2gss/gssp2gss_int.h"
#include "qxgss/gssp_crypt.h"

using namespace gssp2gss_int;

namespace {

// Added to whatever flags the caller asks for, and tested again in the flags that come back once
// the system context is complete.
inline constexpr OM_uint32 kMutualFlag = 0x02;

// Frees the record only. The system context behind phGssContext has to be deleted first, because
// the wipe destroys the last copy of its handle. The two buffers go before the wipe for the same
// reason: it would overwrite their pointers.
void freeContextRecord(gssp2gss_ctx_id_desc_int_struct* p) {
  gssp_release_secure_buffer(nullptr, &p->ContextAddOn.WrappedSecretKey);
  gssp_release_secure_buffer(nullptr, &p->ContextAddOn.UserProperties);
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
}

// The target's system name: the configured host-based name turned into a
// Kerberos principal, never one the resolver makes up.
OM_uint32 prepareTarget(OM_uint32* pMinor, qxgss_name_t target) {
  // A target that already carries a system name is left alone, so later rounds with the same name
  // object skip the transformation.
  if (target == nullptr || target->pGssName != nullptr) return GSS_S_COMPLETE;
  qxgss_name_t spn = nullptr;
  OM_uint32 major = gssp2gss_INT_ServicePrincipalNameTransform(pMinor, target, &spn);
  if (GSS_ERROR(major)) return major;
  if (spn == nullptr) return GSS_S_COMPLETE;
  major = gssp2gss_INT_ImportGssName(pMinor, spn);
  if (GSS_ERROR(major)) {
    gssp_release_name(nullptr, &spn);
    return major;
  }
  // The system name changes owner here. Clearing it in spn leaves the target as its one holder
  // when spn is released below.
  target->pGssName = spn->pGssName;
  spn->pGssName = nullptr;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  // The release reports into its own minor, so the success value set above survives unless the
  // release itself fails.
  OM_uint32 minor = 0;
  major = gssp_release_name(&minor, &spn);
  if (GSS_ERROR(major)) return result(pMinor, major, minor);
  return GSS_S_COMPLETE;
}

// Undoes a failed first round. It works through a local handle because some failures come before
// the caller's handle has been set, and with a scratch minor so that the caller still sees the
// status of the original failure.
void dropNewContext(gssp2gss_ctx_id_desc_int_struct*& p, qxgss_ctx_id_t* pHandle) {
  OM_uint32 scratch = 0;
  qxgss_ctx_id_t h = reinterpret_cast<qxgss_ctx_id_t>(p);
  gssp2gss_delete_sec_context(&scratch, &h, nullptr);
  p = nullptr;
  *pHandle = nullptr;
}

// Builds the logon-data message: the credential's extra logon data,
// deciphered only for the wrap, or an empty text.
OM_uint32 buildLogdataMessage(OM_uint32* pMinor, gssp2gss_ctx_id_desc_int_struct* p,
                              const gssp2gss_cred_id_int_desc_struct* pCred, qxgss_buffer_t pOutput) {
  // Stays empty when there is no extra logon data; the empty text is still wrapped and framed, so
  // the gateway gets its answer either way. The flag dates from the first round while pCred
  // belongs to this call, hence both are checked.
  qxgss_buffer_desc plain{0, nullptr};
  if (p->ContextAddOn.fHaveLogdata && pCred != nullptr && pCred->CredAddOn.ExtLogdata.length != 0) {
    OM_uint32 minor = 0;
    // Copies the descriptor, not the enciphered bytes, which still belong to the credential.
    qxgss_buffer_desc enc = pCred->CredAddOn.ExtLogdata;
    if (gssp_decrypt_buffer(&minor, &enc, &plain) != GSS_S_COMPLETE) return result(pMinor, GSS_S_FAILURE, minor);
  }
  qxgss_buffer_desc wrapped{0, nullptr};
  OM_uint32 major = GSSP2GSS_INT_EncLogData(pMinor, p, &plain, &wrapped);
  // Released before the wrap's result is looked at, so that the failure path does not leave the
  // deciphered logon data in memory either.
  gssp_release_secure_buffer(nullptr, &plain);
  if (GSS_ERROR(major)) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_ENC_LOGDATA);
  OM_uint32 minor = 0;
  major = GSSP2GSS_INT_FrameToken(&minor, INITCTXMSG, LOGDATAMSG, 0, p, &wrapped, pOutput);
  std::free(wrapped.value);  // the mechanism's own wrap token, allocated by it
  if (GSS_ERROR(major)) return result(pMinor, GSS_S_FAILURE, minor);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

}  // namespace

// Runs one round per call. A null *pHandle starts a context and sends the system token as INITMSG;
// later calls strip the header, feed the body to the system library and frame its answer as
// CONTMSG. A typical exchange: the first call returns GSS_S_CONTINUE_NEEDED, then the gateway's
// INITMSG completes Kerberos, and the second call returns GSS_S_COMPLETE, with a LOGDATAMSG in
// pOutput if the gateway wants one. Failures in the first round drop the new context; in later
// rounds the record stays until the caller deletes it.
OM_uint32 gssp2gss_init_sec_context(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_ctx_id_t* pHandle,
                                    qxgss_name_t target, qxgss_OID mech, OM_uint32 reqFlags, OM_uint32 timeReq,
                                    qxgss_channel_bindings_t bindings, qxgss_buffer_t pInput, qxgss_OID* pActualMech,
                                    qxgss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
  if (sys().ftn_gssp_init_sec_context == nullptr) return unavailable(pMinor);
  if (pHandle == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_INVALID_HANDLE);
  // Overwritten without a release, so the caller must not pass a buffer that still owns memory.
  if (pOutput != nullptr) *pOutput = {0, nullptr};
  OM_uint32 major = prepareTarget(pMinor, target);
  if (GSS_ERROR(major)) return major;

  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(*pHandle);
  const bool fNew = p == nullptr;
  tokenHdr_s hdr{};
  qxgss_buffer_desc sysIn{0, nullptr};
  if (!fNew) {
    // Every length of the gateway's token is checked before the token is
    // read: the header must be there and say how much follows it.
    if (pInput == nullptr || pInput->value == nullptr || pInput->length < GSSP2GSS_HEADER_LENGTH)
      return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
    GSSP2GSS_INT_ExtractHeader(static_cast<const std::uint8_t*>(pInput->value), &hdr);
    // The subtraction cannot wrap, as shorter tokens were refused above. The match must be exact:
    // with 100 bytes after the header, an announced 99 or 101 is refused.
    if (hdr.ulMsgLength != pInput->length - GSSP2GSS_HEADER_LENGTH)
      return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
    if (hdr.ByteVar == CONFMSG && p->ContextAddOn.CompletionStatusFlag == CTX_SETUP_PARTIAL) {
      // A confirmation ends the exchange only after the system library has
      // authenticated the gateway; before that it would let an unverified
      // peer skip Kerberos altogether.
      if (!p->ContextAddOn.fSystemComplete) return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_FAILURE);
      p->ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
      // The body of a confirmation is not read, and pOutput stays empty: nothing more is sent.
      return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    }
    // Points into the caller's token without copying, so it must not be released here.
    sysIn = {pInput->length - GSSP2GSS_HEADER_LENGTH,
             static_cast<std::uint8_t*>(pInput->value) + GSSP2GSS_HEADER_LENGTH};
    // Set before the system call, so a failure further down cannot leave the context marked
    // complete.
    p->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
  } else {
    // The initiator speaks first, so there can be no token yet; an empty buffer is accepted as
    // none.
    if (pInput != nullptr && pInput->length != 0) return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
    if (!fKrb5MechanismIgnoresQop) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_IGNORES_QOP_WRONG);
    // The zeroes matter: a null phGssContext makes sysCtx return the null handle that asks the
    // system library for a new context, and fSystemComplete starts out false.
    p = static_cast<gssp2gss_ctx_id_desc_int_struct*>(std::calloc(1, sizeof(gssp2gss_ctx_id_desc_int_struct)));
    if (p == nullptr) return result(pMinor, GSS_S_NO_CONTEXT, GSSP2GSS_E_NO_MEMORY);
    const gssp2gss_cred_id_int_desc_struct* pCred = credOf(cred);
    // Decided once, in the first round; the gateway's first reply is judged against it.
    p->ContextAddOn.fHaveLogdata = pCred != nullptr && pCred->CredAddOn.ExtLogdata.length != 0 ? 1 : 0;
  }

  OM_uint32 retFlags = 0;
  qxgss_buffer_desc sysOut{0, nullptr};
  qxgss_ctx_id_t sysHandle = sysCtx(p);
  major = sys().ftn_gssp_init_sec_context(pMinor, sysCred(credOf(cred)), &sysHandle, sysName(target), mech,
                                          reqFlags | kMutualFlag, timeReq, bindings, &sysIn, pActualMech, &sysOut,
                                          &retFlags, pTimeRec);
  // Stored before the result is checked, because the system library may have created or cleared
  // its context even on failure, and the later delete must work on the current handle.
  p->phGssContext = sysHandle;
  if (pRetFlags != nullptr) *pRetFlags = retFlags;
  if (GSS_ERROR(major)) {
    if (sysOut.value != nullptr && sys().ftn_gssp_release_buffer != nullptr) {
      OM_uint32 scratch = 0;
      // The token goes back to the library that allocated it; the scratch minor keeps the system's
      // error code in pMinor.
      sys().ftn_gssp_release_buffer(&scratch, &sysOut);
    }
    if (fNew) dropNewContext(p, pHandle);
    return major;
  }
  // Errors have already returned, so a missing continue bit means the system library is done.
  const bool fSysComplete = (major & GSS_S_CONTINUE_NEEDED) == 0;
  if (fSysComplete) {
    // Asking for mutual authentication does not guarantee it, and the returned flags are final
    // only on completion.
    if ((retFlags & kMutualFlag) == 0) {
      // The gateway was not authenticated: no logon may build on this.
      if (sysOut.value != nullptr && sys().ftn_gssp_release_buffer != nullptr) {
        OM_uint32 scratch = 0;
        sys().ftn_gssp_release_buffer(&scratch, &sysOut);
      }
      if (fNew) dropNewContext(p, pHandle);
      return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_FAILURE);
    }
    // From here on a CONFMSG may end the exchange.
    p->ContextAddOn.fSystemComplete = 1;
  }
  // Kept aside because major is reused below, while the caller must get the system library's own
  // status.
  const OM_uint32 sysMajor = major;
  const OM_uint32 sysMinor = pMinor != nullptr ? *pMinor : 0;
  if (fNew) *pHandle = reinterpret_cast<qxgss_ctx_id_t>(p);
  GSSP2GSS_INT_BuildCtxAddOn(fNew ? 1 : 0, 0, p, fNew ? nullptr : &hdr);

  if (sysOut.length != 0) {
    OM_uint32 minor = 0;
    major = GSSP2GSS_INT_SetupOutputToken(&minor, INITCTXMSG, fNew ? INITMSG : CONTMSG, fNew ? 2 : 0, p, &sysOut,
                                          pOutput);
    if (GSS_ERROR(major)) {
      if (fNew) dropNewContext(p, pHandle);
      return result(pMinor, major, minor);
    }
  } else if (sysOut.value != nullptr && sys().ftn_gssp_release_buffer != nullptr) {
    // A token of length zero may still own storage.
    OM_uint32 scratch = 0;
    sys().ftn_gssp_release_buffer(&scratch, &sysOut);
  }

  // Leaves here in the first round and for any message that is not the gateway's first reply; only
  // INITMSG carries the capabilities judged below.
  if (fNew || hdr.ByteVar != INITMSG) {
    if (!fNew && fSysComplete) p->ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
    return result(pMinor, sysMajor, sysMinor);
  }
  // The gateway's first reply.
  p->ContextAddOn.PeerCapabilities = hdr.Capabilities;
  if (hdr.Capabilities == GSSP2GSS_CAP_WANTS_LOGDATA) {
    // The logon data is wrapped with the context's own protection, so the system library must have
    // finished first.
    if (!fSysComplete) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_FAILURE);
    if (pOutput != nullptr && pOutput->value != nullptr) {
      // A final system token and the logon-data message cannot both go.
      gssp_release_buffer(nullptr, pOutput);
      return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_FAILURE);
    }
    major = buildLogdataMessage(pMinor, p, credOf(cred), pOutput);
    if (GSS_ERROR(major)) return major;
    // Complete although pOutput holds a message: the caller still has to send it.
    p->ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
    return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  }
  // The user supplied extra logon data that this gateway did not ask for; the logon fails instead
  // of dropping it silently.
  if (p->ContextAddOn.fHaveLogdata) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_NO_LOGDATA_CAPS);
  if (fSysComplete) {
    p->ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
    return result(pMinor, GSS_S_COMPLETE, sysMinor);
  }
  return result(pMinor, sysMajor, sysMinor);
}

// Deletes the system context first, then the record. The record goes and the handle is cleared
// even when the system call fails, so a caller must not retry with it.
OM_uint32 gssp2gss_delete_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pHandle, qxgss_buffer_t pOutput) {
  if (pHandle == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_INVALID_HANDLE);
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(*pHandle);
  // Unlike a null credential in gssp2gss_release_cred, a null context is an error.
  if (p == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_DELETE);
  if (pOutput != nullptr) pOutput->length = 0;
  OM_uint32 major = GSS_S_COMPLETE;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  if (p->phGssContext != nullptr) {
    if (sys().ftn_gssp_delete_sec_context == nullptr) {
      major = unavailable(pMinor);
    } else {
      // A local copy, since the system library writes to the handle it is given.
      qxgss_ctx_id_t h = sysCtx(p);
      major = sys().ftn_gssp_delete_sec_context(pMinor, &h, pOutput);
    }
  }
  freeContextRecord(p);
  *pHandle = nullptr;
  return major;
}

// Fails on every path; the checks only choose the status. The handle is not released, so the
// caller still owns the context.
OM_uint32 gssp2gss_export_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pHandle, qxgss_buffer_t pToken) {
  if (pHandle == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_INVALID_HANDLE);
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(*pHandle);
  if (p == nullptr) return result(pMinor, GSS_S_NO_CONTEXT, GSSP2GSS_E_NULL_CONTEXT);
  if (pToken == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_MEMORY_ACCESS);
  p->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
  // Only an acceptor holds a wrapped secret key; the initiator has nothing
  // to export.
  return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_DECRYPT_KEY);
}

OM_uint32 gssp2gss_process_context_token(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pToken) {
  if (sys().ftn_gssp_process_context_token == nullptr) return unavailable(pMinor);
  // The token is passed on as it came: no bridge header is looked for or removed.
  return sys().ftn_gssp_process_context_token(pMinor, sysCtx(ctxOf(ctx)), pToken);
}

OM_uint32 gssp2gss_inquire_context(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_name_t* pSource,
                                   qxgss_name_t* pTarget, OM_uint32* pLifetime, qxgss_OID* pMech, OM_uint32* pFlags,
                                   int* pLocal, int* pOpen) {
  if (sys().ftn_gssp_inquire_context == nullptr) return unavailable(pMinor);
  OM_uint32 major = sys().ftn_gssp_inquire_context(pMinor, sysCtx(ctxOf(ctx)), pSource, pTarget, pLifetime, pMech,
                                                   pFlags, pLocal, pOpen);
  if (GSS_ERROR(major)) return major;
  // The system library returned its own names; each is replaced in place by a library name. Null
  // pointers pass through untouched.
  OM_uint32 wrap = gssp2gss_INT_MakeQxgssName(pMinor, pSource);
  if (!GSS_ERROR(wrap)) wrap = gssp2gss_INT_MakeQxgssName(pMinor, pTarget);
  return GSS_ERROR(wrap) ? wrap : major;
}

OM_uint32 gssp2gss_context_time(OM_uint32* pMinor, qxgss_ctx_id_t ctx, OM_uint32* pTime) {
  if (sys().ftn_gssp_context_time == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_context_time(pMinor, sysCtx(ctxOf(ctx)), pTime);
}
