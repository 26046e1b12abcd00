// Interfaces of neighbouring layers that QX2 calls, declared here until
// their own headers provide them.
#pragma once

#include <cstdint>

#include "algapi/alg_types.h"
#include "qvel/qvel_status.h"
#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t mechQop, AlgQOP* pAlgQop);
OM_uint32 qvel_fill_mechinfo_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, qxgss_buffer_t props,
                               qxgss_buffer_t newprops, std::uint8_t authenticated, qxgss_OID pmechoid);
