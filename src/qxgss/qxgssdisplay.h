// Status texts: a major status in the GSS-API layout, the library's own
// minor statuses (loader, core, algorithm layer, operating-system errors),
// and the joined text of a mechanism and the system GSS-API.
#pragma once

#include "qxgss/qxgss_buffer.h"
#include "qxgss/qxgss_handles.h"
#include "qxgss/qxgss_status.h"

// Text of a major status (StatusType GSS_C_GSS_CODE) or of a library minor
// status (any other type) in a new buffer the caller releases; the length
// does not count the terminating zero. One message per status: the
// message context is set to 0.
OM_uint32 gssp_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                              OM_uint32* pMessageContext, qxgss_buffer_t pStatusString);

// The display function of the system GSS-API as the Kerberos bridge hands
// it over: it leaves its text in a buffer whose value comes from malloc.
using pf_gssp_system_display_status = OM_uint32 (*)(OM_uint32* pMinorStatus, OM_uint32 statusValue, int statusType,
                                                    qxgss_OID mechType, OM_uint32* pMsgCtx, qxgss_buffer_t pMsg);

// mech_msg, then intermediate_msg and the system text when the system has
// one that says more than "unknown code". The result's length counts its
// terminating zero byte.
OM_uint32 gssp_dual_mech_display_status(OM_uint32* pMinorStatus, OM_uint32 statusValue, int statusType,
                                        qxgss_OID mechType, OM_uint32* pMsgCtx, qxgss_buffer_t pMsg,
                                        pf_gssp_system_display_status chosen_mech_display_status,
                                        const char* intermediate_msg, const char* mech_msg);
