// The configuration image compiled into the library, generated at build
// time from config/qxgss_builtin_config.xml. Its Sequence is 0 and never
// changes, so handles on it never refresh.
#pragma once

#include <cstddef>

extern const unsigned char qxgssConfigData[];
extern const std::size_t qxgssConfigDataSize;
