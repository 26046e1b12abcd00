// Configuring the library once per process: from not configured, through
// configuring, to ready. A second caller while one configures is refused
// rather than made to wait; a failed configuration frees what it built,
// so that the next attempt starts clean.
#pragma once

#include "qxgss/gsspapi.h"

enum qxgss_library_status_t : int {
  QXGSS_NOT_CONFIGURED = 1,
  QXGSS_CONFIGURING = 2,
  QXGSS_READY = 3,
};

enum qxgss_configure_mode_t : OM_uint32 {
  QXGSS_CLIENT = 1,
  QXGSS_SERVER = 2,
  QXGSS_TEST = 3,
  QXGSS_CLIENT_ALT_BIN = 4,
  QXGSS_SERVER_ALT_BIN = 5,
  QXGSS_TEST_ALT_BIN = 6,
};

OM_uint32 qxgss_configure(OM_uint32* pMinor, OM_uint32 mode, qxgss_buffer_t pLibPath, qxgss_buffer_t pConfigInfo);
// The library's status: 1 not configured, 2 configuring, 3 ready.
int qxgss_INT_LibraryStatus();

struct gssp_cache_status_desc {
  OM_uint32 MajorStatus;
  OM_uint32 MinorStatus;
};

// The identity-provider settings built from the configuration.
struct qxgss_config_cache_struct {
  qxgss_buffer_desc idp_url;
  qxgss_buffer_desc client_id;
  gssp_cache_status_desc cache_status;
};
using qxgss_config_cache_t = qxgss_config_cache_struct*;

OM_uint32 qxgss_inquire_idp_parameters(OM_uint32* pMinor, qxgss_buffer_t pUrl, qxgss_buffer_t pClientId);
OM_uint32 qxgss_terminate(OM_uint32* pMinor);
OM_uint32 qxgss_inquire_configuration_sequence(OM_uint32* pMinor, OM_uint32* pSequence);
