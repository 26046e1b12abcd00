// Interfaces of neighbouring layers that QX2 calls, declared here until
// their own headers provide them.
#pragma once

#include <cstdint>

#include "algapi/alg_types.h"
#include "qvel/qvel_status.h"
#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t mechQop, AlgQOP* pAlgQop);
