// The one-time configuration of the library.
#include "qxgss/qxgss_configure.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qxgss/configapi.h"
#include "qxgss/gssp_crypt.h"
#include "qxgss/gsspcache.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssinit.h"
#include "qxgss/qxgssutil_userprops.h"
#include "qxgss/gssp_helpers.h"

namespace {

// Guards only the step that claims the configuration, not the work that follows it.
std::mutex qxgss_mutex;
// Moves from not configured to configuring, and from there to ready or back to not configured. It
// is atomic because the public calls read it without taking the mutex.
std::atomic<int> LibraryStatus{QXGSS_NOT_CONFIGURED};
// Written only by the thread that holds the configuring status and used by others only once the
// status is ready, so it needs no lock of its own.
gssp_cache_handle_t pQxgssCacheHandle = nullptr;

using gssp_help::result;

// Every failure after the status went to "configuring" comes here: the
// table, its bound tables and the configuration handle are freed and no
// default mechanism is left behind. The text collected so far stays in the
// caller's buffer (the caller releases it): it is what tells why the
// configuration failed.
OM_uint32 failConfiguration(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  // The status goes back to not configured as the last step, after everything has been freed. Were
  // it set earlier, another thread could start a new configuration while this one is still tearing
  // down the tables.
  gssp_INT_destroy_cache(pQxgssCacheHandle);
  pQxgssCacheHandle = nullptr;
  qxgss_INT_indicate_mechs_reset();
  qxgss_INT_FreeMechTable();
  LibraryStatus.store(QXGSS_NOT_CONFIGURED);
  return result(pMinor, major, minor);
}

// Appends a mechanism's text to the text collected so far. realloc treats a null value as a new
// allocation, so the first text needs no special case: lengths 0, then 10, then 25 after texts of
// 10 and 15 bytes.
bool appendText(qxgss_buffer_t pInfo, qxgss_buffer_desc& text) {
  void* p = std::realloc(pInfo->value, pInfo->length + text.length + 1);
  // A failed realloc leaves the old block alone. pInfo still points to it, so the earlier texts
  // are kept for the caller.
  if (p == nullptr) return false;
  std::memcpy(static_cast<char*>(p) + pInfo->length, text.value, text.length);
  pInfo->value = p;
  pInfo->length += text.length;
  return true;
}

// Resetting the buffer lets it be released twice without freeing the same memory again.
void releaseBuffer(qxgss_buffer_desc& b) {
  std::free(b.value);
  b = qxgss_buffer_desc{0, nullptr};
}

// psz must not be null; the caller tests that first. On failure the length is not touched, and in
// a zeroed entry it stays 0.
bool copyText(const char* psz, qxgss_buffer_desc& b) {
  std::size_t n = std::strlen(psz);
  b.value = std::malloc(n + 1);
  if (b.value == nullptr) return false;
  std::memcpy(b.value, psz, n + 1);
  b.length = n;
  return true;
}

// Also used by the constructor on a half-filled entry: a buffer not yet filled is null from
// calloc, which free accepts.
void idpDestructor(gssp_cache_data_t pData) {
  auto* p = static_cast<qxgss_config_cache_struct*>(pData);
  if (p == nullptr) return;
  releaseBuffer(p->idp_url);
  releaseBuffer(p->client_id);
  std::free(p);
}

// Builds the cache entry that holds the identity provider's settings. Problems with the
// configuration are recorded in the entry's status, so that qxgss_inquire_idp_parameters can
// report them; null is returned only when memory runs out.
gssp_cache_data_t idpConstructor(qcfg_handle_t h) {
  auto* p = static_cast<qxgss_config_cache_struct*>(std::calloc(1, sizeof(qxgss_config_cache_struct)));
  if (p == nullptr) return nullptr;
  auto status = [p](OM_uint32 major, OM_uint32 minor) {
    p->cache_status = gssp_cache_status_desc{major, minor};
    return p;
  };
  if (h == nullptr) return status(GSS_S_FAILURE, QXGSS_MINOR_NO_CONFIG_HANDLE);
  // The lookups separate an error from an absent element: a nonzero result is a failure, while a
  // zero result with the index still at -1 means that the element is not there.
  int iRoot = -1, iGlobal = -1, iIdp = -1;
  if (QcfgGetRootElement_r(h, &iRoot) != 0) return status(GSS_S_FAILURE, QXGSS_MINOR_CFG_ROOT);
  if (QcfgGetChildElement_r(h, iRoot, "GlobalValues", &iGlobal) != 0) {
    return status(GSS_S_FAILURE, QXGSS_MINOR_IDP_GLOBAL_VALUES);
  }
  // Missing settings are a valid configuration, so the major is complete and the minor alone tells
  // that there is nothing to read.
  if (iGlobal < 0) return status(GSS_S_COMPLETE, QXGSS_MINOR_IDP_NOT_CONFIGURED);
  if (QcfgGetChildElement_r(h, iGlobal, "IdpConfig", &iIdp) != 0) return status(GSS_S_FAILURE, QXGSS_MINOR_IDP_CONFIG);
  if (iIdp < 0) return status(GSS_S_COMPLETE, QXGSS_MINOR_IDP_NOT_CONFIGURED);
  char* pszUrl = nullptr;
  char* pszClient = nullptr;
  if (QcfgGetAttribute_r(h, iIdp, "IdpUrl", &pszUrl) != 0 || QcfgGetAttribute_r(h, iIdp, "ClientId", &pszClient) != 0) {
    return status(GSS_S_FAILURE, QXGSS_MINOR_IDP_ATTRIBUTES);
  }
  // An absent or empty attribute leaves its buffer empty and is no error. The texts are copied so
  // that the entry owns what idpDestructor frees.
  if ((pszUrl != nullptr && *pszUrl != 0 && !copyText(pszUrl, p->idp_url)) ||
      (pszClient != nullptr && *pszClient != 0 && !copyText(pszClient, p->client_id))) {
    // If the first text was copied and the second failed, this frees the first together with the
    // entry.
    idpDestructor(p);
    return nullptr;
  }
  return status(GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

}  // namespace

int qxgss_INT_LibraryStatus() { return LibraryStatus.load(); }

// Takes the library from not configured to ready: claim the status, initialize for the mode, load
// the configuration, start the crypto layer and the cache, configure the mechanisms, then publish.
// After a failure the call may be made again; after a success it is refused.
OM_uint32 qxgss_configure(OM_uint32* pMinor, OM_uint32 mode, qxgss_buffer_t pLibPath, qxgss_buffer_t pConfigInfo) {
  {
    std::lock_guard<std::mutex> guard(qxgss_mutex);
    int status = LibraryStatus.load();
    if (status == QXGSS_READY) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_ALREADY_CONFIGURED);
    if (status == QXGSS_CONFIGURING) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INIT_IN_PROGRESS);
    // Test and change happen under one lock, so of two threads arriving together just one goes on.
    // The other gets an error at once and does not wait for the first to finish.
    LibraryStatus.store(QXGSS_CONFIGURING);
  }
  // The test takes the alternate modes as one unbroken run of values, so a mode added between them
  // would set UseAltBin too.
  if (mode >= QXGSS_CLIENT_ALT_BIN && mode <= QXGSS_TEST_ALT_BIN) UseAltBin = 1;
  OM_uint32 mechMode = 0;
  switch (mode) {
    case QXGSS_CLIENT:
    case QXGSS_CLIENT_ALT_BIN: {
      OM_uint32 minor = 0;
      OM_uint32 major = qxgss_INT_ClientModeInit(&minor, pLibPath);
      if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor);
      // mechMode is what the mechanisms are told further down: 1 for the client modes and 3 for
      // the test modes, with or without the alternate binaries.
      mechMode = 1;
      break;
    }
    case QXGSS_SERVER:
    case QXGSS_SERVER_ALT_BIN:
      // Even a plain refusal goes through failConfiguration, since the status already says
      // configuring and would otherwise block later attempts.
      return failConfiguration(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SERVER_MODE_REFUSED);
    case QXGSS_TEST:
    case QXGSS_TEST_ALT_BIN: {
      OM_uint32 minor = 0;
      OM_uint32 major = qxgss_INT_TestModeInit(&minor, pLibPath);
      if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor);
      mechMode = 3;
      break;
    }
    default:
      return failConfiguration(pMinor, GSS_S_FAILURE, QXGSS_MINOR_BAD_MODE);
  }
  // Emptied before the first text is appended, because appendText passes the old value to realloc.
  // A refused mode returns earlier and leaves the caller's buffer as it was.
  if (pConfigInfo != nullptr) *pConfigInfo = qxgss_buffer_desc{0, nullptr};

  OM_uint32 minor = 0;
  OM_uint32 major = qxgss_INT_LibInitialize(&minor, pConfigInfo);
  if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor);
  major = gssp_crypt_init(&minor);
  // The crypto layer's minor is kept, but its major is replaced by GSS_S_FAILURE.
  if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, GSS_S_FAILURE, minor);
  if (pQxgssCacheHandle == nullptr) {
    major = gssp_create_cache(&minor, idpConstructor, idpDestructor, &pQxgssCacheHandle);
    if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor);
  }

  for (int i = 0; i < MechCount; ++i) {
    MechInfo_t& m = pMechInfo[i];
    // Mechanisms that are switched off or have nothing to configure are passed over without being
    // counted as failures.
    if (!m.fUseMech || m.pMechFtnTable == nullptr || m.pMechFtnTable->ftn_gssp_configure == nullptr) continue;
    qxgss_buffer_desc text{0, nullptr};
    // Cleared for each mechanism, so that a value left by the previous one cannot be taken for a
    // request to be disabled.
    minor = 0;
    // A text is asked for only when the caller wants one. With pConfigInfo null the local text
    // stays empty, so appendText is not reached with a null target.
    major = m.pMechFtnTable->ftn_gssp_configure(&minor, mechMode, pLibPath, pConfigInfo ? &text : nullptr);
    // The text is collected before the status is looked at, so the message of a mechanism that
    // failed also reaches the caller.
    if (text.value != nullptr && text.length != 0) {
      bool fOk = appendText(pConfigInfo, text);
      std::free(text.value);
      if (!fOk) return failConfiguration(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    }
    if (GSS_ERROR(major)) {
      // With this minor a mechanism drops out without failing the whole configuration: it is
      // marked unused and the loop goes on. Any other error ends the configuration.
      if (minor == QXGSS_MINOR_MECH_ASKS_DISABLE) {
        m.fUseMech = 0;
        continue;
      }
      return failConfiguration(pMinor, major, minor);
    }
  }
  // Comes after the loop, when fUseMech has its final value for each mechanism.
  major = qxgss_INT_indicate_mechs_init(&minor);
  if (major != GSS_S_COMPLETE) return failConfiguration(pMinor, major, minor);
  // Must remain the last step: from here on other threads may use the tables, the cache and the
  // mechanism set built above.
  LibraryStatus.store(QXGSS_READY);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// A configured library cannot be shut down: the status stays ready and nothing is freed.
OM_uint32 qxgss_terminate(OM_uint32* pMinor) {
  if (LibraryStatus.load() != QXGSS_READY) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NOT_READY);
  return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_NOT_OFFERED);
}

// The compiled-in configuration image has a fixed sequence of 0, so the answer is a constant and
// no configuration handle is opened.
OM_uint32 qxgss_inquire_configuration_sequence(OM_uint32* pMinor, OM_uint32* pSequence) {
  if (LibraryStatus.load() != QXGSS_READY) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NOT_READY);
  if (pSequence == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  *pSequence = 0;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Hands out copies of the provider's address and client id. When none is configured the call still
// succeeds, with both buffers empty and QXGSS_MINOR_IDP_NOT_CONFIGURED as the minor.
OM_uint32 qxgss_inquire_idp_parameters(OM_uint32* pMinor, qxgss_buffer_t pUrl, qxgss_buffer_t pClientId) {
  if (LibraryStatus.load() != QXGSS_READY) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NOT_READY);
  if (pUrl == nullptr || pClientId == nullptr) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  *pUrl = qxgss_buffer_desc{0, nullptr};
  *pClientId = qxgss_buffer_desc{0, nullptr};
  gssp_cache_data_t pData = nullptr;
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_acquire_cache_entry(&minor, pQxgssCacheHandle, &pData);
  if (major != GSS_S_COMPLETE) return result(pMinor, major, minor);
  auto* p = static_cast<qxgss_config_cache_struct*>(pData);
  // The status is copied out because the entry must not be read after its release below, while the
  // result is still needed then.
  OM_uint32 entryMajor = p->cache_status.MajorStatus, entryMinor = p->cache_status.MinorStatus;
  bool fCopy = !GSS_ERROR(entryMajor) && entryMinor != QXGSS_MINOR_IDP_NOT_CONFIGURED;
  if (fCopy) {
    // If the second copy fails the first has already been made; the release at the end then clears
    // both, so the caller never gets half a result.
    if (gssp_duplicate_buffer(&minor, &p->idp_url, pUrl) != GSS_S_COMPLETE ||
        gssp_duplicate_buffer(&minor, &p->client_id, pClientId) != GSS_S_COMPLETE) {
      entryMajor = GSS_S_FAILURE;
      entryMinor = minor;
    } else {
      entryMinor = QXGSS_MINOR_SUCCESS;
    }
  }
  OM_uint32 releaseMinor = 0;
  // The entry is released on the failure path as well. An error here overrides the earlier result,
  // and the copies already made are then dropped.
  if (gssp_release_cache_entry(&releaseMinor, pQxgssCacheHandle, pData) != GSS_S_COMPLETE) {
    entryMajor = GSS_S_FAILURE;
    entryMinor = releaseMinor;
  }
  if (GSS_ERROR(entryMajor)) {
    gssp_release_buffer(&minor, pUrl);
    gssp_release_buffer(&minor, pClientId);
  }
  return result(pMinor, entryMajor, entryMinor);
}
