// Mechanism property records: built from a mechanism's configured
// attributes, then read by id, by name or one after another. Every record
// read from a buffer is checked against the buffer before its value is
// touched, and a value is read only in the form its type gives it.
#include "qxgss/gsspprops.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_text.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;
using gssp_help::ok;

using gssp_help::FreeDeleter;
// Owns a C allocation, arrays included, so that early returns release it.
template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

// Goes through memcpy because a record may sit at any address in a caller's buffer, where a direct
// cast could be misaligned. The value is in the machine's own byte order, matching storeU16.
std::uint16_t loadU16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t loadU32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void storeU16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
void storeU32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The record a configuration text becomes. Numbers that do not fit a
// signed 32-bit value stay strings rather than wrapping.
struct Classified {
  // uValue is meaningful for booleans and integers, cbText for strings. cbRecord is the full size
  // in the buffer, header and padding included.
  std::uint32_t uType;
  std::uint32_t uValue;
  std::size_t cbText;
  std::size_t cbRecord;
};

// The order decides the type: "yes" and "no" are booleans, then a text that parses as a number is
// an integer, and the rest are strings. So "42" becomes an integer record, and "5000000000" a
// string of ten bytes.
Classified classify(const char* pszValue) {
  if (qxgss_INT_qx_strcmp(pszValue, "yes") == 0) return {QXGSS_PROP_TYPE_BOOLEAN, 1, 0, QXGSS_PROP_MIN_RECORD};
  if (qxgss_INT_qx_strcmp(pszValue, "no") == 0) return {QXGSS_PROP_TYPE_BOOLEAN, 0, 0, QXGSS_PROP_MIN_RECORD};
  int v = 0;
  if (qxgss_INT_ParseInt32(pszValue, &v)) {
    return {QXGSS_PROP_TYPE_INT, static_cast<std::uint32_t>(v), 0, QXGSS_PROP_MIN_RECORD};
  }
  std::size_t n = std::strlen(pszValue);
  // Ten bytes precede the text, and the total is rounded up to a multiple of 4: "abc" needs 13
  // bytes and takes 16.
  return {QXGSS_PROP_TYPE_STRING, 0, n, qxgss_INT_RoundUpBufferSize(10 + n, 4)};
}

// Lays out the id at offset 0, the record length at 2, the type at 4 and the value at 8. A string
// puts its text length at 8 and its text at 10, unterminated. Padding is not written, so the
// buffer must arrive zeroed.
void writeRecord(unsigned char* p, std::uint16_t id, const Classified& c, const char* pszValue) {
  storeU16(p, id);
  // The narrowing loses nothing because gssp_get_properties_for_mech refuses records above 0xfffc
  // bytes before it calls this.
  storeU16(p + 2, static_cast<std::uint16_t>(c.cbRecord));
  storeU32(p + 4, c.uType);
  if (c.uType == QXGSS_PROP_TYPE_STRING) {
    storeU16(p + 8, static_cast<std::uint16_t>(c.cbText));
    std::memcpy(p + 10, pszValue, c.cbText);
  } else {
    storeU32(p + 8, c.uValue);
  }
}

// A record that lies whole inside [p, pEnd), with a sound length and, for
// a string, a text that fits its record.
enum class Frame { Good, BadLength, BadType };

// The walkers call this before they touch a record. The remaining space is tested first, since
// even the length field may not be read until a minimal record is known to fit.
Frame checkFrame(const unsigned char* p, const unsigned char* pEnd) {
  if (pEnd - p < static_cast<std::ptrdiff_t>(QXGSS_PROP_MIN_RECORD)) return Frame::BadLength;
  std::size_t cb = loadU16(p + 2);
  // The lower bound also guarantees progress: a length of 0 would keep a walk on the same record
  // forever.
  if (cb < QXGSS_PROP_MIN_RECORD || cb % 4 != 0 || cb > static_cast<std::size_t>(pEnd - p)) return Frame::BadLength;
  std::uint32_t uType = loadU32(p + 4);
  if (uType != QXGSS_PROP_TYPE_INT && uType != QXGSS_PROP_TYPE_STRING && uType != QXGSS_PROP_TYPE_BOOLEAN) {
    return Frame::BadType;
  }
  // In a record of 16 bytes a text may have at most 6; a claimed length of 7 gives 17 and is
  // refused.
  if (uType == QXGSS_PROP_TYPE_STRING && 10 + std::size_t(loadU16(p + 8)) > cb) return Frame::BadLength;
  return Frame::Good;
}

// The value of a checked record, in the form its type gives it.
OM_uint32 valueOf(OM_uint32* pMinor, const unsigned char* p, gssp_data_value_t* pValue) {
  std::uint32_t uType = loadU32(p + 4);
  if (uType == QXGSS_PROP_TYPE_STRING) {
    std::size_t n = loadU16(p + 8);
    // One extra zeroed byte terminates the text, which has no terminator in the record. The caller
    // frees the string, and has to know the type to tell that there is one.
    char* psz = static_cast<char*>(std::calloc(n + 1, 1));
    if (psz == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    std::memcpy(psz, p + 10, n);
    pValue->String = psz;
  } else {
    // Integers are returned through this member too; the record type tells the caller how to read
    // the bits.
    pValue->Boolean = loadU32(p + 8);
  }
  return ok(pMinor);
}

// The mechanism's own buffer, or a status.
OM_uint32 mechBuffer(OM_uint32* pMinor, const qxgss_OID_desc* pMech, const qxgss_buffer_desc** ppBuf) {
  // Hands out a pointer to the table's own descriptor, not a copy, so callers must neither change
  // nor free it. An unknown mechanism and one without properties give different statuses.
  int i = qxgss_INT_OidToMechIndex(pMech);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_PROPERTY);
  const qxgss_buffer_desc& buf = pMechInfo[i].MechPropBuffer;
  if (buf.length == 0 || buf.value == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_PROPERTIES);
  *ppBuf = &buf;
  return ok(pMinor);
}

// Finds the first record with the id, so a later duplicate is not seen. The result points into the
// mechanism's own buffer and has passed checkFrame, which lets callers read its fields directly.
OM_uint32 findInMech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id, const unsigned char** ppRecord) {
  const qxgss_buffer_desc* pBuf = nullptr;
  OM_uint32 major = mechBuffer(pMinor, pMech, &pBuf);
  if (major != GSS_S_COMPLETE) return major;
  const auto* p = static_cast<const unsigned char*>(pBuf->value);
  const unsigned char* pEnd = p + pBuf->length;
  while (p < pEnd) {
    // A malformed record ends the search, because its length cannot be relied on to find the next
    // one; the property is then reported as missing.
    if (checkFrame(p, pEnd) != Frame::Good) break;
    if (loadU16(p) == id) {
      *ppRecord = p;
      return ok(pMinor);
    }
    p += loadU16(p + 2);
  }
  return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY_MISSING);
}

bool emptyBuffer(const qxgss_buffer_desc* pBuffer) {
  return pBuffer == nullptr || pBuffer->value == nullptr || pBuffer->length == 0;
}

// Holds the lists obtained from the configuration, so that each early return in
// gssp_get_properties_for_mech releases those already read.
struct ListsRead {
  CPtr<NameValueList_t> pVocab;
  int nVocab = 0;
  CPtr<ElementList_t> pMechs;
  int nMechs = 0;
  CPtr<NameValueList_t> pProps;
  int nProps = 0;
};

}  // namespace

// Resolves attribute names to ids through the LegalValues vocabulary, finds the mechanism by its
// ObjectId, and packs its attributes into one buffer that the caller frees. A mechanism with no
// usable attributes succeeds with an empty buffer.
OM_uint32 gssp_get_properties_for_mech(OM_uint32* pMinor, qcfg_handle_t hCfg, const char* pszMechOid,
                                       qxgss_buffer_t pOut) {
  if (pOut == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  // Cleared before the remaining checks, so a failure leaves the caller with an empty buffer
  // instead of a stale pointer.
  pOut->length = 0;
  pOut->value = nullptr;
  if (hCfg == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXGSS_MINOR_NO_CONFIG_HANDLE);
  if (pszMechOid == nullptr) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  ListsRead lists;
  int iRoot = -1, iLegal = -1, iLegalProps = -1, iMechs = -1;
  if (QcfgGetRootElement_r(hCfg, &iRoot) != 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_ROOT);
  if (QcfgGetChildElement_r(hCfg, iRoot, "LegalValues", &iLegal) != 0 || iLegal < 0) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_LEGAL_VALUES);
  }
  if (QcfgGetChildElement_r(hCfg, iLegal, "MechanismProperties", &iLegalProps) != 0 || iLegalProps < 0) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_LEGAL_PROPS);
  }
  NameValueList_t* pVocab = nullptr;
  if (QcfgEnumAttributes_r(hCfg, iLegalProps, &lists.nVocab, &pVocab) != 0) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_LEGAL_PROP_ATTRS);
  }
  lists.pVocab.reset(pVocab);
  ElementList_t* pMechs = nullptr;
  if (QcfgGetChildElement_r(hCfg, iRoot, "Mechanisms", &iMechs) != 0 || iMechs < 0 ||
      QcfgEnumElements_r(hCfg, iMechs, &lists.nMechs, &pMechs) != 0) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_MECHANISMS);
  }
  lists.pMechs.reset(pMechs);
  if (lists.nMechs == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_BAD_MECH_INDEX);

  int iPicked = -1;
  // Stops at the first Mechanism element whose ObjectId matches exactly; elements with another
  // name are passed over.
  for (int i = 0; i < lists.nMechs && iPicked < 0; ++i) {
    if (std::strcmp(pMechs[i].pszElementName, "Mechanism") != 0) continue;
    char* pszOid = nullptr;
    if (QcfgGetAttribute_r(hCfg, pMechs[i].ElementId, "ObjectId", &pszOid) == 0 && pszOid != nullptr &&
        std::strcmp(pszOid, pszMechOid) == 0) {
      iPicked = pMechs[i].ElementId;
    }
  }
  if (iPicked < 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_BAD_MECH_INDEX);
  int iProps = -1;
  if (QcfgGetChildElement_r(hCfg, iPicked, "MechanismProperties", &iProps) != 0 || iProps < 0) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_MECH_PROPS);
  }
  NameValueList_t* pProps = nullptr;
  if (QcfgEnumAttributes_r(hCfg, iProps, &lists.nProps, &pProps) != 0) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_MECH_PROP_ATTRS);
  }
  lists.pProps.reset(pProps);
  if (lists.nProps == 0) return ok(pMinor);

  // The buffer is sized from the records themselves, so no valid
  // configuration is refused for want of room; only a text too long for a
  // record's 16-bit length is.
  NameValueData_t vocab{iLegalProps, lists.nVocab, pVocab};
  // pszValue is borrowed from the attribute list that lists.pProps owns, so a plan must not
  // outlive this call.
  struct Planned {
    std::uint16_t id;
    Classified c;
    const char* pszValue;
  };
  std::vector<Planned> aPlanned;
  std::size_t cbTotal = 0;
  for (int i = 0; i < lists.nProps; ++i) {
    const char* pszId = qxgss_INT_GetValueString(&vocab, pProps[i].pszName);
    int id = 0;
    // An attribute the vocabulary does not know, or whose id would not fit the record's 16-bit
    // field, is skipped without failing the mechanism.
    if (pszId == nullptr || !qxgss_INT_ParseInt32(pszId, &id) || id < 0 || id > 0xffff) continue;
    Classified c = classify(pProps[i].pszValue);
    // 0xfffc, or 65532, is the largest multiple of 4 a 16-bit length can hold. A text of 65522
    // bytes just fits with its 10-byte prefix; one byte more rounds up to 65536 and is refused.
    if (c.cbRecord > 0xfffc) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROP_BUFFER_ESTIMATE);
    aPlanned.push_back({static_cast<std::uint16_t>(id), c, pProps[i].pszValue});
    cbTotal += c.cbRecord;
  }
  if (cbTotal == 0) return ok(pMinor);
  // Zeroed so that the padding after a string is defined, since writeRecord leaves it alone.
  auto* pb = static_cast<unsigned char*>(std::calloc(cbTotal, 1));
  if (pb == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::size_t off = 0;
  // Uses the sizes already summed in the first pass, so the offset ends exactly at cbTotal and no
  // write passes the end.
  for (const Planned& pl : aPlanned) {
    writeRecord(pb + off, pl.id, pl.c, pl.pszValue);
    off += pl.c.cbRecord;
  }
  pOut->value = pb;
  pOut->length = cbTotal;
  return ok(pMinor);
}

// Returns a copy of the whole record buffer for the caller to free. Unlike the lookups by id, it
// treats a mechanism without properties as success with an empty buffer.
OM_uint32 gssp_inquire_properties_for_mech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, qxgss_buffer_t pOut) {
  if (pOut == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_ELEMENT_ID);
  pOut->length = 0;
  pOut->value = nullptr;
  int i = qxgss_INT_OidToMechIndex(pMech);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_ELEMENT_ID);
  const qxgss_buffer_desc& buf = pMechInfo[i].MechPropBuffer;
  if (buf.length == 0 || buf.value == nullptr) return ok(pMinor);
  void* p = std::malloc(buf.length);
  if (p == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::memcpy(p, buf.value, buf.length);
  pOut->value = p;
  pOut->length = buf.length;
  return ok(pMinor);
}

// Gives the record in place without copying. The caller must not free it and can use it only as
// long as the mechanism's buffer exists; on failure *ppRecord is unchanged.
OM_uint32 gssp_inquire_one_mech_property_frame(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                               const qxgss_data_mech_prop_t** ppRecord) {
  if (ppRecord == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_PROPERTY);
  const unsigned char* p = nullptr;
  OM_uint32 major = findInMech(pMinor, pMech, id, &p);
  if (major == GSS_S_COMPLETE) *ppRecord = reinterpret_cast<const qxgss_data_mech_prop_t*>(p);
  return major;
}

// Gives a copy of the record, header included, that the caller frees. On failure *ppRecord keeps
// its old value.
OM_uint32 gssp_inquire_one_mech_property(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                         qxgss_data_mech_prop_t** ppRecord) {
  if (ppRecord == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_PROPERTY);
  const unsigned char* p = nullptr;
  OM_uint32 major = findInMech(pMinor, pMech, id, &p);
  if (major != GSS_S_COMPLETE) return major;
  std::size_t cb = loadU16(p + 2);
  void* pCopy = std::malloc(cb);
  if (pCopy == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::memcpy(pCopy, p, cb);
  *ppRecord = static_cast<qxgss_data_mech_prop_t*>(pCopy);
  return major;
}

// A record of another type is refused, not converted, so an integer 1 does not pass as true. Its
// minor status differs from the one findInMech gives for an absent property.
OM_uint32 gssp_inquire_one_mech_property_boolean(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                                 std::uint32_t* pValue) {
  if (pValue == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_PROPERTY);
  const unsigned char* p = nullptr;
  OM_uint32 major = findInMech(pMinor, pMech, id, &p);
  if (major != GSS_S_COMPLETE) return major;
  if (loadU32(p + 4) != QXGSS_PROP_TYPE_BOOLEAN) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY);
  *pValue = loadU32(p + 8);
  return major;
}

// The integer counterpart: a boolean record is refused here, and the stored bits are turned back
// into a signed value.
OM_uint32 gssp_inquire_one_mech_property_int(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                             std::int32_t* pValue) {
  if (pValue == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_PROPERTY);
  const unsigned char* p = nullptr;
  OM_uint32 major = findInMech(pMinor, pMech, id, &p);
  if (major != GSS_S_COMPLETE) return major;
  if (loadU32(p + 4) != QXGSS_PROP_TYPE_INT) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY);
  *pValue = static_cast<std::int32_t>(loadU32(p + 8));
  return major;
}

// Resolves the name to an id first, then returns the same caller-owned copy as the lookup by id.
// An unknown name fails before the mechanism is looked at.
OM_uint32 gssp_inquire_one_mech_property_by_name(OM_uint32* pMinor, const qxgss_OID_desc* pMech,
                                                 const char* pszName, qxgss_data_mech_prop_t** ppRecord) {
  if (ppRecord == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_PROPERTY);
  int id = 0;
  OM_uint32 major = gssp_inquire_property_id(pMinor, pszName, &id);
  if (major != GSS_S_COMPLETE) return major;
  return gssp_inquire_one_mech_property(pMinor, pMech, id, ppRecord);
}

// Searches a buffer supplied by the caller, such as one from gssp_inquire_properties_for_mech. A
// string value is a new allocation the caller frees; *pType, when asked for, tells whether there
// is one.
OM_uint32 gssp_inquire_one_mech_property_from_buffer(OM_uint32* pMinor, const qxgss_buffer_desc* pBuffer, int id,
                                                     std::uint32_t* pType, gssp_data_value_t* pValue) {
  if (emptyBuffer(pBuffer)) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_ELEMENT_ID);
  if (pValue == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_ELEMENT_ID);
  const auto* p = static_cast<const unsigned char*>(pBuffer->value);
  const unsigned char* pEnd = p + pBuffer->length;
  while (p < pEnd) {
    // Every record before the wanted one must be well formed: an unknown type or a bad length ends
    // the search with its own minor status, even if the id comes later.
    Frame f = checkFrame(p, pEnd);
    if (f == Frame::BadType) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROP_BAD_TYPE);
    // A record of length 0 (or one running past the end) ends the walk.
    if (f == Frame::BadLength) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY_MISSING);
    if (loadU16(p) == id) {
      if (pType != nullptr) *pType = loadU32(p + 4);
      return valueOf(pMinor, p, pValue);
    }
    p += loadU16(p + 2);
  }
  return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_ELEMENT_ID);
}

// Steps through a buffer one record per call. The caller starts with *ppContext null and passes it
// back unchanged each time. The end is reported as GSS_S_COMPLETE with minor
// QXGSS_MINOR_ELEMENT_ID, so the major status alone does not show it.
OM_uint32 gssp_inquire_next_mech_property_from_buffer(OM_uint32* pMinor, const qxgss_buffer_desc* pBuffer,
                                                      const void** ppContext, int* pId, std::uint32_t* pType,
                                                      gssp_data_value_t* pValue) {
  if (emptyBuffer(pBuffer)) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_ELEMENT_ID);
  if (ppContext == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_ELEMENT_ID);
  const auto* pStart = static_cast<const unsigned char*>(pBuffer->value);
  const unsigned char* pEnd = pStart + pBuffer->length;
  const unsigned char* pCand = pStart;
  if (*ppContext != nullptr) {
    const auto* pCtx = static_cast<const unsigned char*>(*ppContext);
    // The context is a raw address handed back by the caller, so it must lie inside this buffer
    // before it is read.
    if (pCtx < pStart || pCtx >= pEnd - 1) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_ELEMENT_ID);
    // The record at the context was checked when it was handed out, but
    // the caller's buffer may have changed since: check it again.
    if (checkFrame(pCtx, pEnd) != Frame::Good) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY_MISSING);
    // Steps over the record returned last time. If a 12-byte record starts 12 bytes before the
    // end, the candidate equals pEnd and the walk is complete; the context then stays on that last
    // record.
    pCand = pCtx + loadU16(pCtx + 2);
    if (pCand >= pEnd - 1) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_ELEMENT_ID);
  }
  Frame f = checkFrame(pCand, pEnd);
  if (f == Frame::BadLength) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_ELEMENT_ID);
  *ppContext = pCand;
  if (pId != nullptr) *pId = loadU16(pCand);
  if (pType != nullptr) *pType = loadU32(pCand + 4);
  // Without pValue a record of unknown type still yields its id and type. The type matters only
  // when a value has to be read.
  if (pValue == nullptr) return ok(pMinor);
  if (f == Frame::BadType) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROP_BAD_TYPE);
  return valueOf(pMinor, pCand, pValue);
}

// Looks the name up in the loaded vocabulary, whose values are ids in text form. A null name fails
// like an unknown one, and *pId is written only on success.
OM_uint32 gssp_inquire_property_id(OM_uint32* pMinor, const char* pszName, int* pId) {
  if (pId == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_PROPERTY);
  const char* pszId = pszName ? qxgss_INT_GetValueString(&LegalInfo.MechPropTypeNVL, pszName) : nullptr;
  int id = 0;
  // A name outside the vocabulary has no id; it is reported, not guessed.
  if (pszId == nullptr || !qxgss_INT_ParseInt32(pszId, &id)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_PROPERTY);
  *pId = id;
  return ok(pMinor);
}

// The reverse lookup scans the vocabulary for the first entry whose value parses to the id. An
// unknown id also returns success and leaves *ppszName as it was, so the caller should set it
// beforehand. The name is borrowed.
OM_uint32 gssp_inquire_property_name(OM_uint32* pMinor, int id, const char** ppszName) {
  const NameValueData_t& nvl = LegalInfo.MechPropTypeNVL;
  for (int i = 0; ppszName != nullptr && nvl.pPtr != nullptr && i < nvl.Count; ++i) {
    int v = 0;
    if (qxgss_INT_ParseInt32(nvl.pPtr[i].pszValue, &v) && v == id) {
      *ppszName = nvl.pPtr[i].pszName;
      break;
    }
  }
  return ok(pMinor);
}

namespace {

// Carries the callback through the recursion. One of the two function pointers is set and the
// other is null; walkChildren picks by testing fMulti.
struct Walk {
  void* pContext;
  gssp_child_element_callback fSimple;
  gssp_inquire_multilevel_element_callback fMulti;
};

// Depth first, each element before its children; validation of the image
// guarantees the tree has no loops.
OM_uint32 walkChildren(OM_uint32* pMinor, int iElement, const Walk& w) {
  int n = 0;
  ElementList_t* pRaw = nullptr;
  if (QcfgEnumElements_r(pQcfgHandle, iElement, &n, &pRaw) != 0) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_PROPERTY);
  }
  CPtr<ElementList_t> pChildren(pRaw);
  for (int i = 0; i < n; ++i) {
    const char* pszName = pRaw[i].pszElementName;
    // Skipping happens before the recursion, so everything below these two elements is left out as
    // well.
    if (std::strcmp(pszName, "MechanismProperties") == 0 || std::strcmp(pszName, "MechQop") == 0) continue;
    int nAttrs = 0;
    NameValueList_t* pNvl = nullptr;
    if (QcfgEnumAttributes_r(pQcfgHandle, pRaw[i].ElementId, &nAttrs, &pNvl) != 0) {
      return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_PROPERTY);
    }
    CPtr<NameValueList_t> pOwnedNvl(pNvl);
    // Asks for at least one entry because calloc may return null for a size of zero, which would
    // look like a lack of memory.
    CPtr<gssp_attribute_t> pAttrs(static_cast<gssp_attribute_t*>(std::calloc(nAttrs > 0 ? nAttrs : 1, sizeof(gssp_attribute_t))));
    if (!pAttrs) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    // The array and the list behind it are released during this iteration, so a callback that
    // wants to keep an attribute should copy its text.
    for (int a = 0; a < nAttrs; ++a) pAttrs.get()[a] = {pNvl[a].pszName, pNvl[a].pszValue};
    if (w.fMulti != nullptr) {
      // This kind of callback can stop the walk: any status other than GSS_S_COMPLETE is passed up
      // unchanged through all levels. The simple kind returns nothing and cannot.
      OM_uint32 major = w.fMulti(pMinor, w.pContext, pszName, pRaw[i].ElementId, nAttrs, pAttrs.get());
      if (major != GSS_S_COMPLETE) return major;
    } else {
      w.fSimple(w.pContext, pszName, nAttrs, pAttrs.get());
    }
    // Released before descending, so that these arrays do not pile up with the depth of the tree.
    pAttrs.reset();
    OM_uint32 major = walkChildren(pMinor, pRaw[i].ElementId, w);
    if (major != GSS_S_COMPLETE) return major;
  }
  return ok(pMinor);
}

// Starts below the mechanism's element, so callbacks see its descendants but not the element
// itself.
OM_uint32 walkMech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, const Walk& w) {
  int i = qxgss_INT_OidToMechIndex(pMech);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_PROPERTY);
  return walkChildren(pMinor, pMechInfo[i].MechElementId, w);
}

}  // namespace

OM_uint32 gssp_inquire_elements_for_mech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, void* pContext,
                                         gssp_child_element_callback fCallback) {
  // Must be refused here: with both pointers null, walkChildren would take the simple branch and
  // call a null function.
  if (fCallback == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  return walkMech(pMinor, pMech, Walk{pContext, fCallback, nullptr});
}

OM_uint32 gssp_inquire_multilevel_elements_for_mech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, void* pContext,
                                                    gssp_inquire_multilevel_element_callback fCallback) {
  // A null callback would leave fMulti unset and send the walk to the simple callback, which is
  // null here too.
  if (fCallback == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  return walkMech(pMinor, pMech, Walk{pContext, nullptr, fCallback});
}
