// How the logon-data and record calls report: the minor status is the
// calling mechanism's image of the outcome on every path, success included
// (success hands the library's success code to the mapper), and the major
// status is complete or a failure.
#pragma once

#include "qvel/qvel_status.h"

// Hands a code to the mapper (none: the code itself) and stores the
// result when there is somewhere to store it.
inline void qvel_INT_store_minor(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, OM_uint32 code) {
  if (pMinorStatus != nullptr) *pMinorStatus = mapper != nullptr ? mapper(static_cast<std::int32_t>(code)) : code;
}

// A qvel status: 0 reports success, any other value a failure.
inline OM_uint32 qvel_INT_report(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, std::int32_t status) {
  if (status == QVEL_S_SUCCESS) {
    qvel_INT_store_minor(mapper, pMinorStatus, QXGSS_MINOR_SUCCESS);
    return GSS_S_COMPLETE;
  }
  qvel_INT_store_minor(mapper, pMinorStatus, static_cast<OM_uint32>(status));
  return GSS_S_FAILURE;
}

// A failure carrying a library minor code rather than a qvel status.
inline OM_uint32 qvel_INT_report_code(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, OM_uint32 code) {
  qvel_INT_store_minor(mapper, pMinorStatus, code);
  return GSS_S_FAILURE;
}
