// The library's own message tables: each a pure function from a full
// 32-bit status code (severity and facility included) to a constant text,
// "?" for a code the table does not hold.
#pragma once

#include <algorithm>

#include "qxgss/qxgss_status.h"

struct QxgssMessage {
  OM_uint32 code;
  const char* text;
};

const char* loadqxgsserrtostr(OM_uint32 errcode);  // loader, facility 0
const char* qxgsserrtostr(OM_uint32 errcode);      // library core, facility 1
const char* algerrtostr(OM_uint32 errcode);        // algorithm layer, facility 4

// A table ordered by code, searched by halving.
inline const char* qxgss_INT_FindMessage(const QxgssMessage* pBegin, const QxgssMessage* pEnd, OM_uint32 code) {
  const QxgssMessage* p =
      std::lower_bound(pBegin, pEnd, code, [](const QxgssMessage& m, OM_uint32 c) { return m.code < c; });
  return p != pEnd && p->code == code ? p->text : "?";
}
