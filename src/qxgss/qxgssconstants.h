// The process-wide mechanism table: one record per mechanism of the
// configuration, in element order, and the lists of legal values read from
// the same configuration. It is written only while the library configures
// itself and read without locks afterwards; a record's index is the
// mechanism's index everywhere in the library.
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"

// Owned by the layers that fill them: the configuration reader's attribute
// lists, the algorithm layer's protection levels and each mechanism's
// function table.
struct NameValueList_t;
struct AlgQOP;
struct AlgQOPEx;
struct qxgss_ftn_table_struct;

// A configuration element and its attributes (names and values point into
// the configuration image, which lives as long as the process).
struct NameValueData_t {
  int ElementId;
  int Count;
  NameValueList_t* pPtr;
};

struct NegMechInfo_t {
  int fEnabled;
  char* pNegotiatedMech;  // dotted OID text
};

struct NewQopData_t {
  int MechQopElementId;
  char* pszMechQopValue;  // the level name
  char* pszGlobalQop;     // the global QOP's name, a separate allocation
  NameValueData_t GlobalQopNVL;
};

// The legacy protection level: its number and its algorithm choice.
struct QopInfo_t {
  int MechQop;
  AlgQOP* pAlgQop;
};

struct MechInfo_t {
  int MechElementId;
  char* pszMechName;
  int MechId;  // never set
  char* pszLibraryName;
  char* pszMechPrefix;
  char* pszInterfaceType;
  char* pszMechOidString;  // dotted text
  char* pszDirectoryName;  // optional
  unsigned RequiredLibCount;
  char** ppRequiredLib;
  NameValueData_t MechPropNVL;
  unsigned NegotiatedMechCount;
  NegMechInfo_t* pNegMechInfo;
  int NewQopDataCount;
  NewQopData_t* pNewQopData;
  int MechQopElementId;
  char* pszMechQopValue;
  char* pszGlobalQop;
  NameValueData_t GlobalQopNVL;
  unsigned DefaultQopCount;
  AlgQOPEx* pDefaultQOPs;
  unsigned LowQopCount;
  AlgQOPEx* pLowQOPs;
  unsigned MediumQopCount;
  AlgQOPEx* pMediumQOPs;
  unsigned HighQopCount;
  AlgQOPEx* pHighQOPs;
  unsigned LegacyQopCount;  // 0 or 1
  int MechQopValue;
  QopInfo_t QopInfo;
  char* pszQopOid;
  qxgss_OID_set pQopOidSet;  // protection-level OIDs, null when none
  qxgss_OID_desc MechOid;    // DER contents, allocated
  void* LibHandle;
  qxgss_buffer_desc MechPropBuffer;
  int fEnabled;
  int fUseMech;  // enabled and bound: usable
  int fDefaultMech;
  int fRepackageBuffer;  // always 0
  int fRepackageOidSet;  // always 0
  int fUseDirectoryName;
  qxgss_ftn_table_struct* pMechFtnTable;  // the mechanism's function table, bound at initialisation
};

struct LegalInfo_t {
  NameValueData_t AlgNameTypeNVL;
  NameValueData_t KeyLengthTypeNVL;
  NameValueData_t KeyLengthPTypeNVL;
  NameValueData_t ModeTypeNVL;
  NameValueData_t PaddingTypeNVL;
  NameValueData_t MechPropTypeNVL;
};

extern MechInfo_t* pMechInfo;
extern int MechCount;
extern int DefaultMech;  // -1 until initialisation chooses it
extern LegalInfo_t LegalInfo;

// The index of the mechanism with this OID; a null or empty OID means the
// default mechanism. -1 when the first entry with the OID is not usable,
// or when none has it.
int qxgss_INT_OidToMechIndex(const qxgss_OID_desc* pOid);
// The same for the member at a position of a set; a null or empty set
// means the default mechanism only when fDefaultWhenNull is set.
int qxgss_INT_OidSetIndexToMechIndex(const qxgss_OID_set_desc* pSet, int position, int fDefaultWhenNull);
