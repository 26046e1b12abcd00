// The library's initialisation: the configuration source, the algorithm
// layer, the binding of each mechanism's function table and the choice of
// the default mechanism.
#include "qxgss/qxgssinit.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "algapi/algapi.h"
#include "qxgss/configapi.h"
#include "qxgss/qxgss_builtin_config.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/gssp_helpers.h"

// The mechanisms' entry points, present when their libraries are linked in.
// Hidden, so that only this link can provide them, never a host process.
// The shared object that test programs link exports them as it exports
// everything else, for the tests that call a mechanism's entry point.
#ifdef CVT_EXPORT_ALL
#define QXGSS_MECH_ENTRY __attribute__((weak))
#else
#define QXGSS_MECH_ENTRY __attribute__((weak, visibility("hidden")))
#endif
qxgss_ftn_table_struct* QX2_init() QXGSS_MECH_ENTRY;
qxgss_ftn_table_struct* ldapv3_init() QXGSS_MECH_ENTRY;
qxgss_ftn_table_struct* gssp2gss_init() QXGSS_MECH_ENTRY;
qxgss_ftn_table_struct* QXNEGO_init() QXGSS_MECH_ENTRY;
qxgss_ftn_table_struct* JWT_init() QXGSS_MECH_ENTRY;
#undef QXGSS_MECH_ENTRY

vector_table_entry vector_table[QXGSS_VECTOR_TABLE_SIZE] = {
    {"QX2_init", QX2_init},         {"ldapv3_init", ldapv3_init}, {"gssp2gss_init", gssp2gss_init},
    {"QXNEGO_init", QXNEGO_init},   {"JWT_init", JWT_init},
};

char* pszMechLibPath = nullptr;
char* pszConfigFile = nullptr;
int UseAltBin = 0;

namespace {

using gssp_help::result;
using gssp_help::ok;

void addLoaderError() {
  const char* psz = dlerror();
  qxgss_INT_AddLoadStrings(nullptr, psz != nullptr ? psz : "");
}

pf_qxgss_init findInit(void* pLib, const char* pszName) {
  for (const vector_table_entry& e : vector_table) {
    if (std::strcmp(e.mechInitFunctName, pszName) == 0 && e.initFunct != nullptr) return e.initFunct;
  }
  if (pLib == nullptr) return nullptr;
  return reinterpret_cast<pf_qxgss_init>(dlsym(pLib, pszName));
}

qxgss_ftn_table_struct* copyTable(const qxgss_ftn_table_struct& t) {
  auto* p = static_cast<qxgss_ftn_table_struct*>(std::malloc(sizeof t));
  if (p != nullptr) std::memcpy(p, &t, sizeof t);
  return p;
}

// Binds every enabled mechanism; false only when memory runs out.
bool bindMechanisms() {
  for (int i = 0; i < MechCount; ++i) {
    MechInfo_t& m = pMechInfo[i];
    if (!m.fEnabled) {
      m.fUseMech = 0;
      continue;
    }
    if (std::strcmp(m.pszMechName, "SPNEGO") == 0 || std::strcmp(m.pszMechName, "PROXY") == 0) {
      m.fUseMech = 0;
      continue;
    }
    std::string libName = std::string("lib") + m.pszLibraryName + ".so";
    std::string path = m.pszDirectoryName != nullptr ? std::string(m.pszDirectoryName) + libName
                       : pszMechLibPath != nullptr  ? std::string(pszMechLibPath) + libName
                                                    : std::string();
    int iShare = -1;
    for (int j = 0; j < i && iShare < 0; ++j) {
      const MechInfo_t& o = pMechInfo[j];
      if (o.fUseMech && o.pMechFtnTable != nullptr && std::strcmp(o.pszLibraryName, m.pszLibraryName) == 0 &&
          std::strcmp(o.pszMechPrefix, m.pszMechPrefix) == 0) {
        iShare = j;
      }
    }
    if (iShare >= 0) {
      m.pMechFtnTable = copyTable(*pMechInfo[iShare].pMechFtnTable);
      if (m.pMechFtnTable == nullptr) return false;
      m.fUseMech = 1;
      continue;
    }
    m.fUseMech = 0;
    std::string initName = std::string(m.pszMechPrefix) + "_init";
    if (initName.size() >= 64) {
      addLoaderError();
      continue;
    }
    // The static table first. A mechanism outside it is loaded only from
    // a configured directory: never looked up among the running process's
    // symbols, and never a bare file name that the loader's search path
    // would resolve.
    pf_qxgss_init fInit = findInit(nullptr, initName.c_str());
    if (fInit == nullptr) {
      if (m.pszDirectoryName == nullptr && pszMechLibPath == nullptr) {
        qxgss_INT_AddLoadStrings(nullptr, "Missing function table for mechanism ");
        continue;
      }
      void* pLib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (pLib == nullptr) {
        addLoaderError();
        continue;
      }
      m.LibHandle = pLib;
      fInit = findInit(pLib, initName.c_str());
      if (fInit == nullptr) {
        qxgss_INT_AddLoadStrings(nullptr, "Missing function table for mechanism ");
        continue;
      }
    }
    qxgss_ftn_table_struct* pTable = fInit();
    if (pTable == nullptr || pTable->gssp_version != QXGSS_FTN_TABLE_VERSION) {
      qxgss_INT_AddLoadStrings(nullptr, "Unsupported function table version for mechanism ");
      continue;
    }
    m.pMechFtnTable = copyTable(*pTable);
    if (m.pMechFtnTable == nullptr) return false;
    m.fUseMech = 1;
  }
  return true;
}

OM_uint32 chooseDefaultMechanism(OM_uint32* pMinor) {
  bool fAnyUsable = false;
  for (int i = 0; i < MechCount; ++i) fAnyUsable = fAnyUsable || pMechInfo[i].fUseMech;
  if (!fAnyUsable) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_USABLE_MECH);
  int nDefaults = 0;
  for (int i = 0; i < MechCount; ++i) {
    if (pMechInfo[i].fEnabled && pMechInfo[i].fDefaultMech) {
      if (DefaultMech == -1) DefaultMech = i;
      ++nDefaults;
    }
  }
  if (nDefaults >= 2) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SEVERAL_DEFAULTS);
  if (nDefaults == 0) {
    for (int i = 0; i < MechCount && DefaultMech == -1; ++i) {
      if (pMechInfo[i].fEnabled) DefaultMech = i;
    }
  }
  if (DefaultMech >= 0 && pMechInfo[DefaultMech].fUseMech) return ok(pMinor);
  return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_DEFAULT_UNUSABLE);
}

}  // namespace

OM_uint32 qxgss_INT_ServerModeInit(OM_uint32* pMinor) { return ok(pMinor); }

// Client mode takes its paths from a client installation's hooks in the
// running process. The driver has no client installation, so no paths are
// set and the compiled-in configuration is used.
OM_uint32 qxgss_INT_ClientModeInit(OM_uint32* pMinor, const qxgss_buffer_desc*) { return ok(pMinor); }

OM_uint32 qxgss_INT_TestModeInit(OM_uint32* pMinor, const qxgss_buffer_desc* pDirectory) {
  if (pDirectory == nullptr || pDirectory->length == 0 || pDirectory->value == nullptr) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_NO_LIBRARY_PATH);
  }
  std::string dir(static_cast<const char*>(pDirectory->value),
                  strnlen(static_cast<const char*>(pDirectory->value), pDirectory->length));
  std::string lib = dir + "/lib/", cfg = dir + "/etc/qxgssconfig.bin";
  char* pszLib = static_cast<char*>(std::malloc(lib.size() + 1));
  char* pszCfg = static_cast<char*>(std::malloc(cfg.size() + 1));
  if (pszLib == nullptr || pszCfg == nullptr) {
    std::free(pszLib);
    std::free(pszCfg);
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  std::memcpy(pszLib, lib.c_str(), lib.size() + 1);
  std::memcpy(pszCfg, cfg.c_str(), cfg.size() + 1);
  std::free(pszMechLibPath);
  std::free(pszConfigFile);
  pszMechLibPath = pszLib;
  pszConfigFile = pszCfg;
  return ok(pMinor);
}

OM_uint32 qxgss_INT_GetConfig(OM_uint32* pMinor) {
  const char* pszAlt = UseAltBin ? std::getenv("QXGSS_BIN_FILE") : nullptr;
  if (pszAlt != nullptr) {
    pQcfgHandle = QcfgOpenFile(pszAlt, QCFG_OPEN_DYNAMIC);
    if (pQcfgHandle != nullptr) {
      if (pMinor != nullptr) *pMinor = QXGSS_MINOR_SUCCESS;
      return read_config_data(pMinor);
    }
    qxgss_INT_AddLoadStatus("Alt bin file ", "Alt bin file failed to open.");
  } else {
    qxgss_INT_AddLoadStatus("QXGSS_BIN_FILE ", "QXGSS_BIN_FILE not set.");
  }
  if (pszConfigFile != nullptr) pQcfgHandle = QcfgOpenFile(pszConfigFile, QCFG_OPEN_DYNAMIC);
  if (pQcfgHandle != nullptr) {
    qxgss_INT_AddLoadStatus("qxgssconfig.bin ", "qxgssconfig.bin used in kovagss.");
  } else {
    pQcfgHandle = QcfgOpenMappedImage(qxgssConfigData, qxgssConfigDataSize);
    if (pQcfgHandle == nullptr) {
      qxgss_INT_AddLoadStatus("Embedded configuration ", "Embedded configuration data could not be accessed in kovagss.");
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_EMBEDDED_CONFIG);
    }
    qxgss_INT_AddLoadStatus("Embedded configuration ", "Embedded configuration used in kovagss.");
  }
  return read_config_data(pMinor);
}

OM_uint32 qxgss_INT_LibInitialize(OM_uint32* pMinor, qxgss_buffer_t pConfigInfo) {
  if (pConfigInfo != nullptr) *pConfigInfo = qxgss_buffer_desc{0, nullptr};
  // When the configuration cannot be read or the algorithm layer not
  // started, the lines collected so far say which source was tried: the
  // caller gets them with the failure.
  OM_uint32 major = qxgss_INT_GetConfig(pMinor);
  if (major != GSS_S_COMPLETE) {
    if (pConfigInfo != nullptr) qxgss_INT_GetLoadStatus(pConfigInfo);
    return major;
  }
  ALG_uint32 algStatus = 0;
  if (AlgINIT_InitializeLibrary(&algStatus) != 1) {
    if (pConfigInfo != nullptr) qxgss_INT_GetLoadStatus(pConfigInfo);
    return result(pMinor, GSS_S_FAILURE, algStatus);
  }
  if (!bindMechanisms()) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  qxgss_INT_GetLoadStatus(pConfigInfo);
  return chooseDefaultMechanism(pMinor);
}
