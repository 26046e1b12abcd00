// QOP names: the protection levels 0 Default, 1 Low, 2 Medium, 3 High
// between their numbers and their names, per mechanism. Mechanisms that
// honour QOPs use the DLMH pair, those that ignore them (property
// MechanismIgnoresQop) the None pair; the dispatchers call the
// mechanism's own table slots.
#pragma once

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

struct qxgss_qop_map_t {
  OM_uint32 QopInteger;
  const char* pszQopString;
  char QopShortcut;
};
extern const qxgss_qop_map_t QopMap[4];

OM_uint32 gssp_qop_string_to_int(OM_uint32* pMinor, qxgss_OID pMech, qxgss_buffer_t pText, qxgss_qop_t* pQop);
OM_uint32 gssp_qop_int_to_string(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t qop, qxgss_buffer_t pText);
OM_uint32 gssp_qop_string_to_int_DLMH(OM_uint32* pMinor, qxgss_OID pMech, qxgss_buffer_t pText, qxgss_qop_t* pQop);
OM_uint32 gssp_qop_int_to_string_DLMH(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t qop, qxgss_buffer_t pText);
OM_uint32 gssp_qop_string_to_int_None(OM_uint32* pMinor, qxgss_OID pMech, qxgss_buffer_t pText, qxgss_qop_t* pQop);
OM_uint32 gssp_qop_int_to_string_None(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t qop, qxgss_buffer_t pText);
