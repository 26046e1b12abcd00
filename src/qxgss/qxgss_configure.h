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
