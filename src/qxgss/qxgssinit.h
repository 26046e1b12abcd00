// The library's one-time initialisation: the load-status text that tells
// the caller what happened, the reading of the configuration image into
// the mechanism table, the binding of each mechanism's function table and
// the choice of the default mechanism.
#pragma once

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_ftn_table.h"

// Load-status text: lines ending in a line feed, not zero-terminated.
void qxgss_INT_AddLoadStrings(const char* pszPlace, const char* pszMessage);
void qxgss_INT_AddLoadStatus(const char* pszPlace, const char* pszMessage);
// Hands the text to the buffer (the caller frees its value), or discards
// it when there is none; the text is empty afterwards.
void qxgss_INT_GetLoadStatus(qxgss_buffer_t pOut);
// "ConfigureWarning: " and the text of a minor status, as one line.
void qxgss_INT_AddConfigureWarning(OM_uint32 minor);

// Reads pQcfgHandle into pMechInfo, MechCount and LegalInfo.
OM_uint32 read_config_data(OM_uint32* pMinor);
OM_uint32 qxgss_INT_GetMechElementAttributes(OM_uint32* pMinor, int iMech, const char* pszChild,
                                             const char* pszAttribute, OM_uint32 warning, unsigned* pCount,
                                             char*** pppList);
// Frees everything the table holds and closes the configuration handle,
// leaving no mechanisms, no default and no legal values, so that a new
// configuration attempt starts clean.
void qxgss_INT_FreeMechTable();

// Paths and switches of the chosen mode.
extern char* pszMechLibPath;
extern char* pszConfigFile;
extern int UseAltBin;

// Chooses the configuration source and reads it.
OM_uint32 qxgss_INT_GetConfig(OM_uint32* pMinor);
OM_uint32 qxgss_INT_ClientModeInit(OM_uint32* pMinor, const qxgss_buffer_desc* pVersion);
OM_uint32 qxgss_INT_ServerModeInit(OM_uint32* pMinor);
// Test mode: mechanism libraries in <dir>/lib/, the configuration file
// <dir>/etc/qxgssconfig.bin.
OM_uint32 qxgss_INT_TestModeInit(OM_uint32* pMinor, const qxgss_buffer_desc* pDirectory);
// Configuration, algorithm layer, binding, default mechanism.
OM_uint32 qxgss_INT_LibInitialize(OM_uint32* pMinor, qxgss_buffer_t pConfigInfo);

// The static table of mechanism entry points. The mechanisms' init
// functions are weak references: a build without a mechanism leaves its
// entry empty, and the binder then looks for a library file.
using pf_qxgss_init = qxgss_ftn_table_struct* (*)();
struct vector_table_entry {
  const char* mechInitFunctName;
  pf_qxgss_init initFunct;
};
inline constexpr int QXGSS_VECTOR_TABLE_SIZE = 5;
extern vector_table_entry vector_table[QXGSS_VECTOR_TABLE_SIZE];
