// The per-message slots and the context query of a QXNEGO context. Once
// the negotiation has completed they go to the selected candidate's own
// context through its mechanism's table, and its statuses come back as
// they are; before that they fail without reaching any candidate.
#include <initializer_list>

#include "gssp2qxnego/qxnego_internal.h"
#include "qxgss/qxgssconstants.h"

namespace {

using qxnego_int::asCtx;

// Guards the unchecked array reads in selectedTable and selectedContext, so both may be called
// only after this returned true for the same context. Two different arrays are involved: one index
// goes into the process-wide pMechInfo, the other into this context's own candidate list. With a
// Count of 3, list indices 0 to 2 pass and 3 is refused.
bool inRange(const NegContext_desc& c) {
  return c.SelectedMechInfoIndex >= 0 && c.SelectedMechInfoIndex < MechCount && pMechInfo != nullptr &&
         c.SelectedMechListIndex >= 0 && static_cast<std::uint32_t>(c.SelectedMechListIndex) < c.NegMechList.Count &&
         c.NegMechList.pNegMech != nullptr;
}

// Needs inRange(c) to hold. The result can still be null, so each caller tests it before reading a
// slot.
const qxgss_ftn_table_struct* selectedTable(const NegContext_desc& c) {
  return pMechInfo[c.SelectedMechInfoIndex].pMechFtnTable;
}

// Needs inRange(c) to hold. The handle stays in the list entry; it is only lent to the mechanism
// for the call.
qxgss_ctx_id_t selectedContext(const NegContext_desc& c) {
  return c.NegMechList.pNegMech[c.SelectedMechListIndex].pMechContext;
}

// The common checks of wrap, unwrap and get_mic and of verify_mic; a
// non-zero return is the major status to give back.
OM_uint32 protectChecks(OM_uint32* pMinor, qxgss_ctx_id_t h, std::initializer_list<const qxgss_buffer_desc*> inputs) {
  // The handle is tested first because everything after the input loop reads through it.
  if (h == nullptr) return qxnego_result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT,
                                         QXNEGO_E_INVALID_CONTEXT);
  // An empty message counts as a missing one: a length of 0 is refused even with a valid pointer.
  // Inputs are tested before the state, so a null message on an unfinished context gives
  // QXNEGO_E_NULL_TOKEN, not QXNEGO_E_UNAVAILABLE_MECH.
  for (const qxgss_buffer_desc* p : inputs) {
    if (p == nullptr || p->value == nullptr || p->length == 0) {
      return qxnego_result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_NULL_TOKEN);
    }
  }
  const NegContext_desc& c = asCtx(h)->NegCtx;
  // Past this test a caller may use selectedTable and selectedContext without checking the indices
  // again.
  if (c.NegState != NEG_STATE_COMPLETED || !inRange(c)) {
    return qxnego_result(pMinor, GSS_S_FAILURE, QXNEGO_E_UNAVAILABLE_MECH);
  }
  // GSS_S_COMPLETE is zero, which is what lets the callers write the check as an if on the
  // returned major.
  return GSS_S_COMPLETE;
}

// The answer of the four message calls when the candidate has no table or leaves the slot null;
// the size limit and the context query report that case with other codes.
OM_uint32 emptySlot(OM_uint32* pMinor) { return qxnego_result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT); }

// Empties an output buffer; false when there is none.
bool resetOutput(qxgss_buffer_t p) {
  // The old value is overwritten, not freed, so a caller must not hand in a buffer that still owns
  // memory.
  if (p == nullptr) return false;
  p->length = 0;
  p->value = nullptr;
  return true;
}

}  // namespace

OM_uint32 QXNEGO_wrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                      qxgss_qop_t qop_req, qxgss_buffer_t input_message_buffer, int* conf_state,
                      qxgss_buffer_t output_message_buffer) {
  // Outputs are cleared before any check, so a failing call reports no confidentiality and an
  // empty buffer instead of stale values.
  if (conf_state != nullptr) *conf_state = 0;
  if (!resetOutput(output_message_buffer)) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_NULL_BUFFER);
  }
  if (OM_uint32 major = protectChecks(minor_status, context_handle, {input_message_buffer})) return major;
  const NegContext_desc& c = asCtx(context_handle)->NegCtx;
  const qxgss_ftn_table_struct* t = selectedTable(c);
  if (t == nullptr || t->ftn_gssp_wrap == nullptr) return emptySlot(minor_status);
  // The caller's minor_status goes along, so the mechanism writes the minor itself. Only the
  // context handle is exchanged; conf_state may still be null here.
  return t->ftn_gssp_wrap(minor_status, selectedContext(c), conf_req_flag, qop_req, input_message_buffer, conf_state,
                          output_message_buffer);
}

OM_uint32 QXNEGO_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t input_message_buffer,
                        qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state) {
  if (conf_state != nullptr) *conf_state = 0;
  if (qop_state != nullptr) *qop_state = 0;
  // The output is emptied before the input is looked at, so one descriptor cannot serve as both:
  // it would arrive in protectChecks with length 0 and be refused.
  if (!resetOutput(output_message_buffer)) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_NULL_BUFFER);
  }
  if (OM_uint32 major = protectChecks(minor_status, context_handle, {input_message_buffer})) return major;
  const NegContext_desc& c = asCtx(context_handle)->NegCtx;
  const qxgss_ftn_table_struct* t = selectedTable(c);
  if (t == nullptr || t->ftn_gssp_unwrap == nullptr) return emptySlot(minor_status);
  return t->ftn_gssp_unwrap(minor_status, selectedContext(c), input_message_buffer, output_message_buffer, conf_state,
                            qop_state);
}

OM_uint32 QXNEGO_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                         qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token) {
  // msg_token is the output here, in spite of its name, and is emptied like the output of wrap.
  if (!resetOutput(msg_token)) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_NULL_BUFFER);
  }
  if (OM_uint32 major = protectChecks(minor_status, context_handle, {message_buffer})) return major;
  const NegContext_desc& c = asCtx(context_handle)->NegCtx;
  const qxgss_ftn_table_struct* t = selectedTable(c);
  if (t == nullptr || t->ftn_gssp_get_mic == nullptr) return emptySlot(minor_status);
  return t->ftn_gssp_get_mic(minor_status, selectedContext(c), qop_req, message_buffer, msg_token);
}

OM_uint32 QXNEGO_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                            qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state) {
  if (qop_state != nullptr) *qop_state = 0;
  // There is no output buffer to reset. Message and token must both be non-empty, and a fault in
  // either gives the same status.
  if (OM_uint32 major = protectChecks(minor_status, context_handle, {message_buffer, token_buffer})) return major;
  const NegContext_desc& c = asCtx(context_handle)->NegCtx;
  const qxgss_ftn_table_struct* t = selectedTable(c);
  if (t == nullptr || t->ftn_gssp_verify_mic == nullptr) return emptySlot(minor_status);
  return t->ftn_gssp_verify_mic(minor_status, selectedContext(c), message_buffer, token_buffer, qop_state);
}

OM_uint32 QXNEGO_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                                 qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size) {
  // Makes its own checks instead of calling protectChecks, because it has no message to test and
  // gives different statuses for each failure. On all of these early returns *max_input_size is
  // left as it was.
  if (context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_INPUT);
  }
  if (max_input_size == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QXNEGO_E_MEMORY_ACCESS);
  }
  const NegContext_desc& c = asCtx(context_handle)->NegCtx;
  // Unfinished and out of range are told apart here: the first gives GSS_S_NO_CONTEXT, the second
  // GSS_S_FAILURE.
  if (c.NegState != NEG_STATE_COMPLETED) return qxnego_result(minor_status, GSS_S_NO_CONTEXT, QXNEGO_E_NOT_READY);
  if (!inRange(c)) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  const qxgss_ftn_table_struct* t = selectedTable(c);
  if (t == nullptr || t->ftn_gssp_wrap_size_limit == nullptr) {
    return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_NOT_IMPLEMENTED);
  }
  return t->ftn_gssp_wrap_size_limit(minor_status, selectedContext(c), conf_req_flag, qop_req, req_output_size,
                                     max_input_size);
}

OM_uint32 QXNEGO_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                                 qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open) {
  if (context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QXNEGO_E_MEMORY_ACCESS);
  }
  const NegContext_desc& c = asCtx(context_handle)->NegCtx;
  // Unlike the other calls, an unfinished negotiation is no error here. src_name and targ_name are
  // not written on this path, so a caller must preset them to tell that no name came back.
  if (c.NegState != NEG_STATE_COMPLETED) {
    // Still negotiating: QXNEGO answers for itself.
    if (lifetime_rec != nullptr) *lifetime_rec = 0xffffffffu;
    // Hands out the shared process-wide OID, not a copy; the caller must not free or change it.
    if (mech_type != nullptr) *mech_type = pQxnegoMechOid;
    if (ctx_flags != nullptr) *ctx_flags = 48;
    if (locally_initiated != nullptr) *locally_initiated = static_cast<int>(c.IsInitiator);
    // Zero tells the caller that the context is not established yet, although the call itself
    // succeeds.
    if (open != nullptr) *open = 0;
    return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  if (!inRange(c)) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_1024_NO_CONTEXT);
  const qxgss_ftn_table_struct* t = selectedTable(c);
  if (t == nullptr || t->ftn_gssp_inquire_context == nullptr) {
    return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_NOT_IMPLEMENTED);
  }
  // Output pointers are passed on unchecked, null ones included, and mech_type becomes whatever
  // the candidate reports rather than QXNEGO's own OID.
  return t->ftn_gssp_inquire_context(minor_status, selectedContext(c), src_name, targ_name, lifetime_rec, mech_type,
                                     ctx_flags, locally_initiated, open);
}
