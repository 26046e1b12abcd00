// The library's own logging: formatted lines handed to the callbacks a
// client registers (newest registration first), gated by one process-wide
// level from 0 (off) to 5. The library's own messages use level 2.
#pragma once

#include <cstdarg>

#include "qxgss/qxgss_status.h"

typedef void (*gssp_logging_callback_t)(const char* pszLine, void* pClosure);

inline constexpr int GSSP_LOG_LEVEL_MAX = 5;
// A delivered line holds at most this many characters.
inline constexpr int GSSP_LOG_LINE_MAX = 1022;

OM_uint32 gssp_logging_init(OM_uint32* pMinorStatus);
OM_uint32 gssp_set_logging_level(OM_uint32* pMinorStatus, int level);
OM_uint32 gssp_get_logging_level(OM_uint32* pMinorStatus, int* pLevel);
// The level without locking, for a caller to test before it formats.
int gssp_INT_get_logging_level();
OM_uint32 gssp_register_logging_callback(OM_uint32* pMinorStatus, gssp_logging_callback_t callback, void* pClosure);
OM_uint32 gssp_unregister_logging_callback(OM_uint32* pMinorStatus, gssp_logging_callback_t callback);
OM_uint32 gssp_log(int level, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
OM_uint32 gssp_vlog(int level, const char* pszFormat, va_list args);
