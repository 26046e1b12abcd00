// QOP names and the two conversion pairs behind the mechanisms' slots.
#include "qxgss/gsspqopnames.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qxgss/gsspprops.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_text.h"
#include "qxgss/gssp_helpers.h"

// Converts protection levels between numbers and names through QopMap, and routes callers to the
// conversion a mechanism registered. The two dispatchers find the mechanism's function table by
// OID and call the matching slot. The DLMH and None functions first ask checkIgnoresQop whether
// the mechanism's property fits their pair, and only then look at their arguments, so a mismatched
// mechanism is reported ahead of a bad pointer. Names are returned as fresh heap copies made by
// newText.
const qxgss_qop_map_t QopMap[4] = {
    {0, "Default", 'D'},
    {1, "Low", 'L'},
    {2, "Medium", 'M'},
    {3, "High", 'H'},
};

namespace {

using gssp_help::result;
using gssp_help::ok;

// The mechanism's MechanismIgnoresQop must be a boolean with the value the
// pair is made for.
OM_uint32 checkIgnoresQop(OM_uint32* pMinor, qxgss_OID pMech, std::uint32_t fWanted) {
  const qxgss_data_mech_prop_t* pRec = nullptr;
  OM_uint32 major = gssp_inquire_one_mech_property_frame(pMinor, pMech, QXGSS_PROP_MECHANISM_IGNORES_QOP, &pRec);
  if (major != GSS_S_COMPLETE) return major;
  // The record is read by byte offset: the type at 4, the value at 8. memcpy avoids any alignment
  // demand on those positions, and the type must be checked before the four value bytes can be
  // taken as a boolean.
  const auto* p = reinterpret_cast<const unsigned char*>(pRec);
  std::uint32_t uType = 0, uValue = 0;
  std::memcpy(&uType, p + 4, sizeof uType);
  if (uType != QXGSS_PROP_TYPE_BOOLEAN) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY);
  std::memcpy(&uValue, p + 8, sizeof uValue);
  // Both sides are reduced to zero or nonzero before comparing, so a stored value of 2 counts as
  // true just as 1 does.
  if ((uValue != 0) != (fWanted != 0)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_IGNORES_QOP_WRONG);
  return ok(pMinor);
}

// The copy carries no terminating zero: "Low" gives three bytes and length 3, so readers must go
// by the length. The buffer is written only after the allocation succeeded, and the caller then
// owns the memory.
OM_uint32 newText(OM_uint32* pMinor, const char* psz, qxgss_buffer_t pText) {
  std::size_t n = std::strlen(psz);
  void* p = std::malloc(n);
  if (p == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::memcpy(p, psz, n);
  pText->value = p;
  pText->length = n;
  return ok(pMinor);
}

// A null return alone is not an error signal, since a known mechanism may have a null table
// pointer. Callers therefore start pMajor at GSS_S_COMPLETE, test it first, and check the pointer
// separately.
qxgss_ftn_table_struct* tableOf(qxgss_OID pMech, OM_uint32* pMinor, OM_uint32* pMajor) {
  int i = qxgss_INT_OidToMechIndex(pMech);
  if (i < 0) {
    *pMajor = result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_INVALID_ARGUMENT);
    return nullptr;
  }
  return pMechInfo[i].pMechFtnTable;
}

}  // namespace

OM_uint32 gssp_qop_string_to_int(OM_uint32* pMinor, qxgss_OID pMech, qxgss_buffer_t pText, qxgss_qop_t* pQop) {
  OM_uint32 major = GSS_S_COMPLETE;
  qxgss_ftn_table_struct* pTable = tableOf(pMech, pMinor, &major);
  if (major != GSS_S_COMPLETE) return major;
  if (pTable == nullptr || pTable->ftn_gssp_qop_string_to_int == nullptr) {
    return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT);
  }
  return pTable->ftn_gssp_qop_string_to_int(pMinor, pMech, pText, pQop);
}

OM_uint32 gssp_qop_int_to_string(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t qop, qxgss_buffer_t pText) {
  OM_uint32 major = GSS_S_COMPLETE;
  qxgss_ftn_table_struct* pTable = tableOf(pMech, pMinor, &major);
  if (major != GSS_S_COMPLETE) return major;
  if (pTable == nullptr || pTable->ftn_gssp_qop_int_to_string == nullptr) {
    return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT);
  }
  return pTable->ftn_gssp_qop_int_to_string(pMinor, pMech, qop, pText);
}

OM_uint32 gssp_qop_string_to_int_DLMH(OM_uint32* pMinor, qxgss_OID pMech, qxgss_buffer_t pText, qxgss_qop_t* pQop) {
  OM_uint32 major = checkIgnoresQop(pMinor, pMech, 0);
  if (major != GSS_S_COMPLETE) return major;
  if (pQop == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  if (pText == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  if (pText->value == nullptr || pText->length == 0) return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_INVALID_ARGUMENT);
  const char* p = static_cast<const char*>(pText->value);
  for (const qxgss_qop_map_t& row : QopMap) {
    bool fMatch = false;
    // A single character must equal the shortcut exactly, while full names ignore case: "M" and
    // "mEdIuM" both give 2, but "m" fails. The length has to fit too, so "Low" passed with its
    // terminating zero counted (length 4) matches nothing.
    if (pText->length == 1) {
      fMatch = p[0] == row.QopShortcut;
    } else if (pText->length == std::strlen(row.pszQopString)) {
      fMatch = true;
      for (std::size_t i = 0; i < pText->length && fMatch; ++i) {
        fMatch = std::tolower(static_cast<unsigned char>(p[i])) ==
                 std::tolower(static_cast<unsigned char>(row.pszQopString[i]));
      }
    }
    if (fMatch) {
      *pQop = row.QopInteger;
      return ok(pMinor);
    }
  }
  return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_INVALID_ARGUMENT);
}

OM_uint32 gssp_qop_int_to_string_DLMH(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t qop, qxgss_buffer_t pText) {
  OM_uint32 major = checkIgnoresQop(pMinor, pMech, 0);
  if (major != GSS_S_COMPLETE) return major;
  if (pText == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  for (const qxgss_qop_map_t& row : QopMap) {
    if (row.QopInteger == qop) return newText(pMinor, row.pszQopString, pText);
  }
  return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_INVALID_ARGUMENT);
}

// The text is ignored, even when null, and every request yields level 0, the number that QopMap
// lists as Default.
OM_uint32 gssp_qop_string_to_int_None(OM_uint32* pMinor, qxgss_OID pMech, qxgss_buffer_t, qxgss_qop_t* pQop) {
  OM_uint32 major = checkIgnoresQop(pMinor, pMech, 1);
  if (major != GSS_S_COMPLETE) return major;
  if (pQop == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  *pQop = 0;
  return ok(pMinor);
}

OM_uint32 gssp_qop_int_to_string_None(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t, qxgss_buffer_t pText) {
  OM_uint32 major = checkIgnoresQop(pMinor, pMech, 1);
  if (major != GSS_S_COMPLETE) return major;
  if (pText == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  return newText(pMinor, "Default", pText);
}
