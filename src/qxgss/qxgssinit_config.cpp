// Reads the configuration image into the mechanism table: the legal
// values, the global QOP definitions, and one record per mechanism with
// its names, OID, required libraries, property records, QOP lists and
// negotiated mechanisms. Problems confined to one mechanism disable it and
// add a warning line; structural ones fail the configuration.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "qxgss/configapi.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssinit.h"
#include "qxgss/qxgssutil_text.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;
using gssp_help::ok;

// A failure that is also written as a warning line.
OM_uint32 fail(OM_uint32* pMinor, OM_uint32 minor) {
  // The warning joins the load-status text, and the failure then ends the mechanism loop and
  // becomes the result of read_config_data.
  qxgss_INT_AddConfigureWarning(minor);
  return result(pMinor, GSS_S_FAILURE, minor);
}

// A problem confined to one mechanism: warn, disable, go on.
OM_uint32 disable(OM_uint32* pMinor, MechInfo_t& m, OM_uint32 minor) {
  qxgss_INT_AddConfigureWarning(minor);
  // Both flags fall together: fEnabled stops the rest of this record from being read and keeps it
  // from being bound, and fUseMech keeps it from counting as usable.
  m.fEnabled = m.fUseMech = 0;
  // Success lets get_mechanisms_data go on with the next mechanism, so a caller must test fEnabled
  // as well as the major status to know whether the record is complete.
  return ok(pMinor);
}

// This list exists during one read of the configuration: get_global_qops fills it, findGlobalQop
// searches it, and it is freed and zeroed when the mechanisms are done.
int g_nGlobalQops = 0;
ElementList_t* g_pGlobalQops = nullptr;

// Overwrites pPtr without freeing it, so nvl must own nothing on entry. The array fetched here is
// released by freeNvl for LegalInfo and by qxgss_INT_FreeMechTable for a mechanism record.
bool readNvl(int iElement, NameValueData_t& nvl) {
  nvl.ElementId = iElement;
  nvl.Count = 0;
  nvl.pPtr = nullptr;
  return QcfgEnumAttributes_r(pQcfgHandle, iElement, &nvl.Count, &nvl.pPtr) == 0;
}

void freeNvl(NameValueData_t& nvl) {
  std::free(nvl.pPtr);
  // Clearing the pointer makes a second call harmless, and readies the table for another readNvl.
  nvl = NameValueData_t{};
}

// Gives -1 for a failed lookup, so callers test for a negative id.
int child(int iParent, const char* pszName) {
  int id = -1;
  if (QcfgGetChildElement_r(pQcfgHandle, iParent, pszName, &id) != 0) return -1;
  return id;
}

// The return code is dropped: a lookup that sets nothing leaves null, which callers treat as a
// missing attribute. The text counts as borrowed; neither the callers nor qxgss_INT_FreeMechTable
// free it.
char* attribute(int id, const char* pszName) {
  char* psz = nullptr;
  QcfgGetAttribute_r(pQcfgHandle, id, pszName, &psz);
  return psz;
}

// Has to run before the mechanisms are read, because qopNumbers resolves its values against these
// tables. The first table that is missing or unreadable ends the work, and those already read stay
// in LegalInfo until qxgss_INT_FreeMechTable.
OM_uint32 get_legal_values(OM_uint32* pMinor, int iRoot) {
  int iLegal = child(iRoot, "LegalValues");
  if (iLegal < 0) return fail(pMinor, QXGSS_MINOR_CFG_LEGAL_VALUES);
  // Two minor statuses per table let the warning line tell an absent element from one whose
  // attributes could not be read.
  struct Step {
    const char* pszName;
    NameValueData_t* pNvl;
    OM_uint32 missing, unreadable;
  };
  const Step aSteps[] = {
      {"AlgorithmName", &LegalInfo.AlgNameTypeNVL, QXGSS_MINOR_CFG_ALGNAME, QXGSS_MINOR_CFG_ALGNAME_ATTRS},
      {"KeyLength", &LegalInfo.KeyLengthTypeNVL, QXGSS_MINOR_CFG_KEYLENGTH, QXGSS_MINOR_CFG_KEYLENGTH_ATTRS},
      {"KeyLengthP", &LegalInfo.KeyLengthPTypeNVL, QXGSS_MINOR_CFG_KEYLENGTHP, QXGSS_MINOR_CFG_KEYLENGTHP_ATTRS},
      {"Mode", &LegalInfo.ModeTypeNVL, QXGSS_MINOR_CFG_MODE, QXGSS_MINOR_CFG_MODE_ATTRS},
      {"Padding", &LegalInfo.PaddingTypeNVL, QXGSS_MINOR_CFG_PADDING, QXGSS_MINOR_CFG_PADDING_ATTRS},
      {"MechanismProperties", &LegalInfo.MechPropTypeNVL, QXGSS_MINOR_CFG_LEGAL_PROPS,
       QXGSS_MINOR_CFG_LEGAL_PROP_ATTRS},
  };
  for (const Step& s : aSteps) {
    int id = child(iLegal, s.pszName);
    if (id < 0) return fail(pMinor, s.missing);
    if (!readNvl(id, *s.pNvl)) return fail(pMinor, s.unreadable);
  }
  return ok(pMinor);
}

OM_uint32 get_global_qops(OM_uint32* pMinor, int iRoot) {
  int id = child(iRoot, "GlobalQOPs");
  if (id < 0) return fail(pMinor, QXGSS_MINOR_CFG_GLOBALQOPS);
  if (QcfgEnumElements_r(pQcfgHandle, id, &g_nGlobalQops, &g_pGlobalQops) != 0) {
    return fail(pMinor, QXGSS_MINOR_CFG_GLOBALQOP_LIST);
  }
  return ok(pMinor);
}

// The first GlobalQOP whose Value equals the name, ignoring case; -2 when
// a GlobalQOP without Value is met first.
int findGlobalQop(const char* pszName) {
  for (int i = 0; i < g_nGlobalQops; ++i) {
    const char* pszValue = attribute(g_pGlobalQops[i].ElementId, "Value");
    if (pszValue == nullptr) return -2;
    // Returns the element id, not the index, so the caller can hand it to readNvl. With entries A,
    // B and one without Value, in that order, a search for B succeeds, while a search for C runs
    // into the third entry and gives -2.
    if (qxgss_INT_qx_strcmp(pszValue, pszName) == 0) return g_pGlobalQops[i].ElementId;
  }
  return -1;
}

// Hands the QOP's attributes and the table of legal values to the lookup, then parses the text it
// yields as an integer. A failed lookup and text that is not a number both give false, and *pv is
// then left as it was.
bool lookupNumber(const NameValueData_t& qop, const char* pszName, const NameValueData_t& legal, std::uint32_t* pv) {
  const char* pszValue = nullptr;
  int v = 0;
  if (qxgss_INT_IndirectLookupNVL(pszName, &pszValue, &qop, &legal) != 0) return false;
  if (!qxgss_INT_ParseInt32(pszValue, &v)) return false;
  *pv = static_cast<std::uint32_t>(v);
  return true;
}

// The algorithm numbers of a global QOP; a minor status when one is not
// found.
OM_uint32 qopNumbers(const NameValueData_t& nvl, AlgQOPEx& e, bool fNamedLevel) {
  // The caller passes e zeroed. Lookups run in a fixed order and the first failure decides the
  // minor status; 0 is kept for success, so no failure may use it.
  AlgQOP& q = e.legacyQOP;
  q.iVersion = 1;
  if (!lookupNumber(nvl, "ConfidentialityAlgorithm", LegalInfo.AlgNameTypeNVL, &q.iCipher)) return 0xe10000b9u;
  if (!lookupNumber(nvl, "KeyLength", LegalInfo.KeyLengthTypeNVL, &q.iKeySize)) return 0xe10000bau;
  if (!lookupNumber(nvl, "Mode", LegalInfo.ModeTypeNVL, &q.iMode)) return 0xe10000bbu;
  if (!lookupNumber(nvl, "Padding", LegalInfo.PaddingTypeNVL, &q.iPadding)) return 0xe10000bcu;
  if (!lookupNumber(nvl, "IntegrityAlgorithm", LegalInfo.AlgNameTypeNVL, &q.iDigest)) return 0xe10000bdu;
  // A legacy QOP stops here, which leaves iKeyExchAlg and iPKeySize at zero.
  if (!fNamedLevel) return 0;
  if (!lookupNumber(nvl, "KeyExchangeAlgorithm", LegalInfo.AlgNameTypeNVL, &e.iKeyExchAlg)) {
    return QXGSS_MINOR_CFG_QOP_KEYEXCH;
  }
  if (!lookupNumber(nvl, "KeyLengthP", LegalInfo.KeyLengthPTypeNVL, &e.iPKeySize)) return QXGSS_MINOR_CFG_QOP_KEYLENGTHP;
  return 0;
}

// Tells a legacy QOP value from a level name: "12" passes, while "Low", "-1" and the empty string
// do not.
bool allDigits(const char* psz) {
  if (*psz == 0) return false;
  for (; *psz != 0; ++psz) {
    if (*psz < '0' || *psz > '9') return false;
  }
  return true;
}

char* copyText(const char* psz) {
  // The terminating zero is copied too, and malloc is used because qxgss_INT_FreeMechTable
  // releases the copy with free.
  std::size_t n = std::strlen(psz);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p != nullptr) std::memcpy(p, psz, n + 1);
  return p;
}

// Owns the token array and its strings, so each early return in get_mech_qops releases them. A
// token that a record takes over must be replaced by null in the array, or it would be freed
// twice; for the same reason an object of this type must not be copied.
struct TokenList {
  TokenList_t* p = nullptr;
  int n = 0;
  ~TokenList() {
    for (int i = 0; i < n; ++i) std::free(p[i].pszToken);
    std::free(p);
  }
};

// Steps 4 to 6 of a mechanism: its QOP list, its legacy QOP and its
// named-level QOPs.
OM_uint32 get_mech_qops(OM_uint32* pMinor, MechInfo_t& m) {
  int n = 0;
  int* pIdsRaw = nullptr;
  if (QcfgGetChildElements_r(pQcfgHandle, m.MechElementId, "MechQop", &pIdsRaw, &n) != 0) {
    return disable(pMinor, m, QXGSS_MINOR_CFG_MECHQOP);
  }
  // Copying the ids lets the raw array be freed at once, so the many returns below need not care
  // about it.
  std::vector<int> aIds(pIdsRaw, pIdsRaw + n);
  std::free(pIdsRaw);
  int nTokens = 0;
  // The first pass sums the tokens so that the array can be allocated in one go. Tokens of numeric
  // entries are counted although they are stored elsewhere: one numeric entry with 1 token and a
  // "Low" entry with 2 give room for 3 records, of which 2 are used.
  for (int id : aIds) {
    int k = 0;
    if (QcfgGetDataCount_r(pQcfgHandle, id, &k) != 0) return disable(pMinor, m, QXGSS_MINOR_CFG_MECHQOP_DATA);
    nTokens += k;
  }
  if (nTokens > 0) {
    m.pNewQopData = static_cast<NewQopData_t*>(std::calloc(std::size_t(nTokens), sizeof(NewQopData_t)));
    if (m.pNewQopData == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  m.NewQopDataCount = 0;
  for (int id : aIds) {
    char* pszValue = attribute(id, "Value");
    if (pszValue == nullptr) return disable(pMinor, m, QXGSS_MINOR_CFG_MECHQOP_VALUE);
    TokenList toks;
    if (QcfgGetDataEx_r(pQcfgHandle, id, &toks.n, &toks.p) != 0) {
      return disable(pMinor, m, QXGSS_MINOR_CFG_MECHQOP_DATA);
    }
    if (allDigits(pszValue)) {
      // Keeps the first numeric entry that has a token, and of that entry just the first token.
      // Further numeric entries and tokens are passed over without a warning.
      if (m.LegacyQopCount == 0 && toks.n > 0) {
        m.MechQopElementId = id;
        m.pszMechQopValue = pszValue;
        m.MechQopValue = std::atoi(pszValue);
        // Moves the string into the record, which frees it later; the null left behind makes the
        // TokenList destructor skip it.
        m.pszGlobalQop = std::exchange(toks.p[0].pszToken, nullptr);
        m.LegacyQopCount = 1;
      }
      continue;
    }
    // The second bound keeps the writes inside the array should an entry now yield more tokens
    // than its data count announced.
    for (int t = 0; t < toks.n && m.NewQopDataCount < nTokens; ++t) {
      NewQopData_t& d = m.pNewQopData[m.NewQopDataCount++];
      d.MechQopElementId = id;
      d.pszMechQopValue = pszValue;
      d.pszGlobalQop = std::exchange(toks.p[t].pszToken, nullptr);
    }
  }

  if (m.LegacyQopCount == 1) {
    int iQop = findGlobalQop(m.pszGlobalQop);
    if (iQop == -2) return disable(pMinor, m, QXGSS_MINOR_CFG_GLOBALQOP_VALUE);
    // A name that matches no global QOP fails the whole configuration, whereas a global QOP
    // without Value costs just this mechanism.
    if (iQop < 0) return fail(pMinor, QXGSS_MINOR_CFG_QOP_NOT_FOUND);
    if (!readNvl(iQop, m.GlobalQopNVL) || m.GlobalQopNVL.Count == 0) {
      return disable(pMinor, m, QXGSS_MINOR_CFG_GLOBALQOP_ATTRS);
    }
    AlgQOPEx e{};
    OM_uint32 missing = qopNumbers(m.GlobalQopNVL, e, false);
    if (missing != 0) return fail(pMinor, missing);
    m.QopInfo.MechQop = m.MechQopValue;
    // sec2's QopInfo_t keeps the algorithm choice by pointer.
    m.QopInfo.pAlgQop = static_cast<AlgQOP*>(std::malloc(sizeof(AlgQOP)));
    if (m.QopInfo.pAlgQop == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    *m.QopInfo.pAlgQop = e.legacyQOP;
    // Joins the algorithm numbers and the mechanism's own QOP value after the prefix 0.0. For
    // instance cipher 5, key size 128, mode 2, padding 1, digest 3 and value "0" give
    // "0.0.5.128.2.1.3.0".
    std::string oid = "0.0." + std::to_string(e.legacyQOP.iCipher) + "." + std::to_string(e.legacyQOP.iKeySize) +
                      "." + std::to_string(e.legacyQOP.iMode) + "." + std::to_string(e.legacyQOP.iPadding) + "." +
                      std::to_string(e.legacyQOP.iDigest) + "." + m.pszMechQopValue;
    m.pszQopOid = copyText(oid.c_str());
    if (m.pszQopOid == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    OM_uint32 major = gssp_create_empty_oid_set(pMinor, &m.pQopOidSet);
    if (major != GSS_S_COMPLETE) return major;
    std::uint32_t nDer = 0;
    unsigned char* pDer = nullptr;
    major = gssp_oidstr_to_oidder(pMinor, 0, 0, m.pszQopOid, &nDer, &pDer);
    if (major != GSS_S_COMPLETE) return major;
    qxgss_OID_desc der{nDer, pDer};
    major = gssp_add_oid_set_member(pMinor, &der, &m.pQopOidSet);
    // Freed before the status is tested, so the encoded OID is released whether or not the set
    // accepted it.
    std::free(pDer);
    if (major != GSS_S_COMPLETE) return major;
  }

  // Named levels: every QOP must be one the algorithm layer can perform.
  if (m.NewQopDataCount == 0) return ok(pMinor);
  gssp_cipher_suites_desc suites{};
  OM_uint32 major = gssp_get_cipher_suites(pMinor, &suites);
  if (major != GSS_S_COMPLETE) return major;
  // Frees the suite array on every way out of the function, including the failures inside the loop
  // below.
  struct SuitesFree {
    gssp_cipher_suites_desc& s;
    ~SuitesFree() { std::free(s.ciphersuites); }
  } suitesFree{suites};
  // These arrays run parallel to apszLevels and aUnsupported: one index stands for the same level
  // in all four. Every list has room for all NewQopDataCount records, since they may all belong to
  // one level.
  AlgQOPEx** aLists[4] = {&m.pDefaultQOPs, &m.pLowQOPs, &m.pMediumQOPs, &m.pHighQOPs};
  unsigned* aCounts[4] = {&m.DefaultQopCount, &m.LowQopCount, &m.MediumQopCount, &m.HighQopCount};
  for (int level = 0; level < 4; ++level) {
    *aCounts[level] = 0;
    *aLists[level] = static_cast<AlgQOPEx*>(std::calloc(std::size_t(m.NewQopDataCount), sizeof(AlgQOPEx)));
    if (*aLists[level] == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  static const char* const apszLevels[4] = {"Default", "Low", "Medium", "High"};
  static const OM_uint32 aUnsupported[4] = {QXGSS_MINOR_NO_SUPPORTED_DEFAULT_QOP, QXGSS_MINOR_LOW_QOP_UNSUPPORTED,
                                            QXGSS_MINOR_MEDIUM_QOP_UNSUPPORTED, QXGSS_MINOR_HIGH_QOP_UNSUPPORTED};
  for (int i = 0; i < m.NewQopDataCount; ++i) {
    NewQopData_t& d = m.pNewQopData[i];
    int iQop = findGlobalQop(d.pszGlobalQop);
    if (iQop == -2) return disable(pMinor, m, QXGSS_MINOR_CFG_GLOBALQOP_VALUE);
    int level = -1;
    for (int l = 0; l < 4; ++l) {
      if (qxgss_INT_qx_strcmp(d.pszMechQopValue, apszLevels[l]) == 0) level = l;
    }
    if (level < 0 || iQop < 0) return fail(pMinor, QXGSS_MINOR_CFG_QOP_NOT_FOUND);
    if (!readNvl(iQop, d.GlobalQopNVL) || d.GlobalQopNVL.Count == 0) {
      return disable(pMinor, m, QXGSS_MINOR_CFG_GLOBALQOP_ATTRS);
    }
    AlgQOPEx e{};
    // The level's index becomes the QOP number: Default is 0, Low 1, Medium 2 and High 3.
    // Reordering apszLevels would change these numbers.
    e.iMechQOP = static_cast<std::uint32_t>(level);
    OM_uint32 missing = qopNumbers(d.GlobalQopNVL, e, true);
    if (missing != 0) return fail(pMinor, missing);
    std::uint32_t fSupported = 0;
    major = gssp_test_algqop_supported(pMinor, &e, &suites, &fSupported);
    if (major != GSS_S_COMPLETE) return major;
    // One unsupported QOP fails the whole configuration instead of being dropped from its level or
    // disabling the mechanism.
    if (fSupported == 0) return fail(pMinor, aUnsupported[level]);
    (*aLists[level])[(*aCounts[level])++] = e;
  }
  return ok(pMinor);
}

// Fills one record, which must arrive zeroed: the steps rely on counts of zero and null pointers.
// A step that disables the mechanism returns success early, leaving the later fields zero, and
// they can still be passed to qxgss_INT_FreeMechTable.
OM_uint32 get_one_mechanism_data(OM_uint32* pMinor, int index, const ElementList_t* pElements) {
  MechInfo_t& m = pMechInfo[index];
  int id = pElements[index].ElementId;
  m.MechElementId = id;
  // Not yet disabled: the steps below may clear these.
  m.fEnabled = m.fUseMech = 1;
  struct Required {
    char** ppsz;
    const char* pszName;
  };
  const Required aRequired[] = {{&m.pszMechName, "Name"},
                                {&m.pszLibraryName, "LibraryName"},
                                {&m.pszMechPrefix, "Prefix"},
                                {&m.pszInterfaceType, "InterfaceType"},
                                {&m.pszMechOidString, "ObjectId"}};
  for (int i = 0; i < 5; ++i) {
    *aRequired[i].ppsz = attribute(id, aRequired[i].pszName);
    // The minor status is computed from the row number, so the rows must keep the order of the
    // five consecutive status values. A missing InterfaceType, row 3, reports
    // QXGSS_MINOR_CFG_MECH_NAME + 3.
    if (*aRequired[i].ppsz == nullptr) return disable(pMinor, m, QXGSS_MINOR_CFG_MECH_NAME + OM_uint32(i));
  }
  m.pszDirectoryName = attribute(id, "Directory");
  m.fUseDirectoryName = m.pszDirectoryName != nullptr ? 1 : 0;

  OM_uint32 major = qxgss_INT_GetMechElementAttributes(pMinor, index, "RequiredLibrary", "Path",
                                                       QXGSS_MINOR_CFG_REQUIRED_LIB, &m.RequiredLibCount,
                                                       &m.ppRequiredLib);
  if (major != GSS_S_COMPLETE) return major;

  int iProps = child(id, "MechanismProperties");
  if (iProps < 0) return disable(pMinor, m, QXGSS_MINOR_CFG_MECH_PROPS);
  if (!readNvl(iProps, m.MechPropNVL)) return fail(pMinor, QXGSS_MINOR_CFG_MECH_PROP_ATTRS);
  major = gssp_get_properties_for_mech(pMinor, pQcfgHandle, m.pszMechOidString, &m.MechPropBuffer);
  if (major != GSS_S_COMPLETE) {
    // The helper has already set the minor status, so it is read back for the warning line, with 0
    // standing in when the caller gave no place for it.
    OM_uint32 minor = pMinor != nullptr ? *pMinor : 0;
    qxgss_INT_AddConfigureWarning(minor);
    return major;
  }

  major = get_mech_qops(pMinor, m);
  // Success does not mean that the mechanism is still enabled; a disabled one needs neither its
  // negotiated mechanisms nor its OID.
  if (major != GSS_S_COMPLETE || !m.fEnabled) return major;

  // Negotiated mechanisms: each element keeps its own pair, and one
  // without an ObjectId is left out.
  int nNeg = 0;
  int* pNegIds = nullptr;
  // Negotiated mechanisms are optional: a failed lookup and an empty result both leave the list
  // null and are not reported.
  if (QcfgGetChildElements_r(pQcfgHandle, id, "NegotiatedMechanism", &pNegIds, &nNeg) == 0 && nNeg > 0) {
    m.pNegMechInfo = static_cast<NegMechInfo_t*>(std::calloc(std::size_t(nNeg), sizeof(NegMechInfo_t)));
    if (m.pNegMechInfo == nullptr) {
      std::free(pNegIds);
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    }
    for (int i = 0; i < nNeg; ++i) {
      char* pszOid = attribute(pNegIds[i], "ObjectId");
      char* pszEnable = attribute(pNegIds[i], "Enable");
      if (pszOid == nullptr || pszEnable == nullptr) qxgss_INT_AddConfigureWarning(QXGSS_MINOR_CFG_NEGOTIATED_MECH);
      if (pszOid == nullptr) continue;
      // The slot is claimed after the ObjectId test, so skipped elements leave no gap. Of three
      // elements, with the second lacking its ObjectId, entries 0 and 1 are filled and the count
      // is 2.
      NegMechInfo_t& n = m.pNegMechInfo[m.NegotiatedMechCount++];
      n.pNegotiatedMech = pszOid;
      // A missing Enable draws a warning but counts as enabled; when present, just "yes" enables
      // the entry.
      n.fEnabled = pszEnable == nullptr || qxgss_INT_qx_strcmp(pszEnable, "yes") == 0;
    }
  }
  std::free(pNegIds);

  std::uint32_t nDer = 0;
  unsigned char* pDer = nullptr;
  major = gssp_oidstr_to_oidder(pMinor, 0, 0, m.pszMechOidString, &nDer, &pDer);
  if (major != GSS_S_COMPLETE) return major;
  m.MechOid = qxgss_OID_desc{nDer, pDer};
  const char* pszEnabled = qxgss_INT_GetValueString(&m.MechPropNVL, "MechanismEnabled");
  const char* pszDefault = qxgss_INT_GetValueString(&m.MechPropNVL, "DefaultMechanism");
  // Enabling is opt-in: with no MechanismEnabled property, or with a value other than "yes", the
  // mechanism is off, though its record is complete.
  if (m.fEnabled) m.fEnabled = m.fUseMech = pszEnabled != nullptr && qxgss_INT_qx_strcmp(pszEnabled, "yes") == 0;
  m.fDefaultMech = pszDefault != nullptr && qxgss_INT_qx_strcmp(pszDefault, "yes") == 0;
  // The table stays null until bindMechanisms gives the record a copy of its own.
  m.pMechFtnTable = nullptr;
  m.fRepackageBuffer = m.fRepackageOidSet = 0;
  return ok(pMinor);
}

OM_uint32 get_mechanisms_data(OM_uint32* pMinor, int iRoot) {
  int id = child(iRoot, "Mechanisms");
  if (id < 0) return fail(pMinor, QXGSS_MINOR_CFG_MECHANISMS);
  int n = 0;
  ElementList_t* pList = nullptr;
  if (QcfgEnumElements_r(pQcfgHandle, id, &n, &pList) != 0) return fail(pMinor, QXGSS_MINOR_CFG_MECH_LIST);
  OM_uint32 major = GSS_S_COMPLETE;
  if (n > 0) {
    // Zeroed memory is required, because get_one_mechanism_data may stop at any step and the
    // cleanup walks every record.
    pMechInfo = static_cast<MechInfo_t*>(std::calloc(std::size_t(n), sizeof(MechInfo_t)));
    if (pMechInfo == nullptr) major = result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  // Set before the loop, as qxgss_INT_GetMechElementAttributes checks its index against MechCount.
  // It also lets qxgss_INT_FreeMechTable reach the records already filled when a later one fails.
  if (pMechInfo != nullptr) MechCount = n;
  for (int i = 0; i < MechCount && major == GSS_S_COMPLETE; ++i) {
    major = get_one_mechanism_data(pMinor, i, pList);
    if (GSS_ERROR(major)) break;
  }
  std::free(pList);
  // No QOP is looked up after the loop. Clearing the pointer matters because read_config_data
  // frees the list as well, for the paths that return before this point.
  std::free(g_pGlobalQops);
  g_pGlobalQops = nullptr;
  g_nGlobalQops = 0;
  if (major == GSS_S_COMPLETE) return ok(pMinor);
  return major;
}

}  // namespace

// Collects one attribute from each child element of the given name. An index of -1 is accepted and
// gives an empty list; the caller owns the array but not the strings in it.
OM_uint32 qxgss_INT_GetMechElementAttributes(OM_uint32* pMinor, int iMech, const char* pszChild,
                                             const char* pszAttribute, OM_uint32 warning, unsigned* pCount,
                                             char*** pppList) {
  if (iMech < -1 || iMech >= MechCount || pszChild == nullptr || pszAttribute == nullptr || pCount == nullptr ||
      pppList == nullptr) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  *pCount = 0;
  *pppList = nullptr;
  if (iMech < 0) return ok(pMinor);
  int n = 0;
  ElementList_t* pKids = nullptr;
  // An element whose children cannot be listed is treated as having none.
  if (QcfgEnumElements_r(pQcfgHandle, pMechInfo[iMech].MechElementId, &n, &pKids) != 0) return ok(pMinor);
  unsigned nMatch = 0;
  // Counting comes first so that the array can be allocated in one go.
  for (int i = 0; i < n; ++i) nMatch += qxgss_INT_qx_strcmp(pKids[i].pszElementName, pszChild) == 0;
  if (nMatch > 0) {
    char** ppList = static_cast<char**>(std::calloc(nMatch, sizeof(char*)));
    if (ppList == nullptr) {
      std::free(pKids);
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    }
    unsigned iNext = 0;
    for (int i = 0; i < n; ++i) {
      if (qxgss_INT_qx_strcmp(pKids[i].pszElementName, pszChild) != 0) continue;
      char* psz = attribute(pKids[i].ElementId, pszAttribute);
      if (psz == nullptr) {
        qxgss_INT_AddConfigureWarning(warning);
        continue;
      }
      // Found values are packed at the front, while the count returned is that of the matching
      // elements. Three elements with one lacking the attribute give two strings, a null and a
      // count of 3, so a reader must expect null entries at the end.
      ppList[iNext++] = psz;
    }
    *pppList = ppList;
    *pCount = nMatch;
  }
  std::free(pKids);
  return ok(pMinor);
}

OM_uint32 read_config_data(OM_uint32* pMinor) {
  if (pQcfgHandle == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_CONFIG_HANDLE);
  int iRoot = -1;
  if (QcfgGetRootElement_r(pQcfgHandle, &iRoot) != 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CFG_ROOT);
  // The order is fixed: the legal values and the global QOPs are what the mechanisms' QOP lists
  // are resolved against. A failing step skips the later ones.
  OM_uint32 major = get_legal_values(pMinor, iRoot);
  if (major == GSS_S_COMPLETE) major = get_global_qops(pMinor, iRoot);
  if (major == GSS_S_COMPLETE) major = get_mechanisms_data(pMinor, iRoot);
  // Needed when a step fails before get_mechanisms_data reaches its own cleanup; otherwise the
  // pointer is already null and this does nothing.
  std::free(g_pGlobalQops);
  g_pGlobalQops = nullptr;
  g_nGlobalQops = 0;
  // Whatever was read before a failure stays in the table until qxgss_INT_FreeMechTable is called.
  return major;
}

// Works on an empty, a partly filled or a complete table, since unused fields are null and free
// ignores null. Each pointer is reset once its memory is gone, so a repeated call does nothing
// more.
void qxgss_INT_FreeMechTable() {
  for (int i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
    MechInfo_t& m = pMechInfo[i];
    // Frees the array alone; its strings came from attribute() and are borrowed, like the name
    // strings of the record.
    std::free(m.ppRequiredLib);
    std::free(m.MechPropNVL.pPtr);
    std::free(m.pNegMechInfo);
    // The records' own strings and attribute arrays must go before the array that holds them.
    for (int q = 0; m.pNewQopData != nullptr && q < m.NewQopDataCount; ++q) {
      std::free(m.pNewQopData[q].pszGlobalQop);
      std::free(m.pNewQopData[q].GlobalQopNVL.pPtr);
    }
    std::free(m.pNewQopData);
    std::free(m.pszGlobalQop);
    std::free(m.GlobalQopNVL.pPtr);
    std::free(m.pDefaultQOPs);
    std::free(m.pLowQOPs);
    std::free(m.pMediumQOPs);
    std::free(m.pHighQOPs);
    std::free(m.QopInfo.pAlgQop);
    std::free(m.pszQopOid);
    OM_uint32 minor = 0;
    if (m.pQopOidSet != nullptr) gssp_release_oid_set(&minor, &m.pQopOidSet);
    std::free(m.MechOid.elements);
    std::free(m.MechPropBuffer.value);
    std::free(m.pMechFtnTable);
  }
  std::free(pMechInfo);
  pMechInfo = nullptr;
  MechCount = 0;
  DefaultMech = -1;
  for (NameValueData_t* p : {&LegalInfo.AlgNameTypeNVL, &LegalInfo.KeyLengthTypeNVL, &LegalInfo.KeyLengthPTypeNVL,
                             &LegalInfo.ModeTypeNVL, &LegalInfo.PaddingTypeNVL, &LegalInfo.MechPropTypeNVL}) {
    freeNvl(*p);
  }
  // Closed last, after the records that borrow text obtained through this handle are gone.
  if (pQcfgHandle != nullptr) QcfgCloseFile(pQcfgHandle);
  pQcfgHandle = nullptr;
}
