// The credential the QX2-family mechanisms are built on: QX2 hands it out
// as it is, JWT puts its token behind it. One heap block owned by the
// handle.
#pragma once

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

struct qxgss_cred_id_int_desc {
  qxgss_version_desc_struct version;
  qxgss_name_t PrincipalName;
  OM_uint32 LifeTime;
  qxgss_cred_usage_t pCredUsage;
  qxgss_OID_set oidMechs;
};
using qxgss_cred_id_int_t = qxgss_cred_id_int_desc*;
