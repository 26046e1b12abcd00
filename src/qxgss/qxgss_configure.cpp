// The one-time configuration of the library.
#include "qxgss/qxgss_configure.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qxgss/gssp_crypt.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssinit.h"

namespace {

std::mutex qxgss_mutex;
std::atomic<int> LibraryStatus{QXGSS_NOT_CONFIGURED};

OM_uint32 result(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  if (pMinor != nullptr) *pMinor = minor;
  return major;
}

// Every failure after the status went to "configuring" comes here: the
// table, its bound tables and the configuration handle are freed and no
// default mechanism is left behind.
OM_uint32 failConfiguration(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor, qxgss_buffer_t pInfo) {
  qxgss_INT_FreeMechTable();
  if (pInfo != nullptr) {
    std::free(pInfo->value);
    *pInfo = qxgss_buffer_desc{0, nullptr};
  }
  LibraryStatus.store(QXGSS_NOT_CONFIGURED);
  return result(pMinor, major, minor);
}

bool appendText(qxgss_buffer_t pInfo, qxgss_buffer_desc& text) {
  void* p = std::realloc(pInfo->value, pInfo->length + text.length + 1);
  if (p == nullptr) return false;
  std::memcpy(static_cast<char*>(p) + pInfo->length, text.value, text.length);
  pInfo->value = p;
  pInfo->length += text.length;
  return true;
}

}  // namespace

int qxgss_INT_LibraryStatus() { return LibraryStatus.load(); }

OM_uint32 qxgss_configure(OM_uint32* pMinor, OM_uint32 mode, qxgss_buffer_t pLibPath, qxgss_buffer_t pConfigInfo) {
  {
    std::lock_guard<std::mutex> guard(qxgss_mutex);
    int status = LibraryStatus.load();
    if (status == QXGSS_READY) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_ALREADY_CONFIGURED);
    if (status == QXGSS_CONFIGURING) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INIT_IN_PROGRESS);
    LibraryStatus.store(QXGSS_CONFIGURING);
  }
  if (mode >= QXGSS_CLIENT_ALT_BIN && mode <= QXGSS_TEST_ALT_BIN) UseAltBin = 1;
  OM_uint32 mechMode = 0;
  switch (mode) {
    case QXGSS_CLIENT:
    case QXGSS_CLIENT_ALT_BIN: {
      OM_uint32 minor = 0;
      OM_uint32 major = qxgss_INT_ClientModeInit(&minor, pLibPath);
      if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor, nullptr);
      mechMode = 1;
      break;
    }
    case QXGSS_SERVER:
    case QXGSS_SERVER_ALT_BIN:
      return failConfiguration(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SERVER_MODE_REFUSED, nullptr);
    case QXGSS_TEST:
    case QXGSS_TEST_ALT_BIN:
      // Test mode's installation directory is not supported by this build;
      // it configures like client mode.
      mechMode = 3;
      break;
    default:
      return failConfiguration(pMinor, GSS_S_FAILURE, QXGSS_MINOR_BAD_MODE, nullptr);
  }
  if (pConfigInfo != nullptr) *pConfigInfo = qxgss_buffer_desc{0, nullptr};

  OM_uint32 minor = 0;
  OM_uint32 major = qxgss_INT_LibInitialize(&minor, pConfigInfo);
  if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor, pConfigInfo);
  major = gssp_crypt_init(&minor);
  if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, GSS_S_FAILURE, minor, pConfigInfo);

  for (int i = 0; i < MechCount; ++i) {
    MechInfo_t& m = pMechInfo[i];
    if (!m.fUseMech || m.pMechFtnTable == nullptr || m.pMechFtnTable->ftn_gssp_configure == nullptr) continue;
    qxgss_buffer_desc text{0, nullptr};
    minor = 0;
    major = m.pMechFtnTable->ftn_gssp_configure(&minor, mechMode, pLibPath, pConfigInfo ? &text : nullptr);
    if (text.value != nullptr && text.length != 0) {
      bool fOk = appendText(pConfigInfo, text);
      std::free(text.value);
      if (!fOk) return failConfiguration(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY, pConfigInfo);
    }
    if (GSS_ERROR(major)) {
      if (minor == QXGSS_MINOR_MECH_ASKS_DISABLE) {
        m.fUseMech = 0;
        continue;
      }
      return failConfiguration(pMinor, major, minor, pConfigInfo);
    }
  }
  LibraryStatus.store(QXGSS_READY);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}
