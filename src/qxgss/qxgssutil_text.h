// The library's small text utilities over configuration texts, which are
// compared without regard to ASCII letter case.
#pragma once

#include <cstddef>

#include "qxgss/configapi.h"
#include "qxgss/qxgssconstants.h"

// 1 when the text is an optional sign and 1 to 10 ASCII digits, else 0.
int qxgss_INT_TestNumeric(const char* psz);
// Whether a numeric text also fits a signed 32-bit number; when it does,
// its value. Ten-digit texts above that range do not.
bool qxgss_INT_ParseInt32(const char* psz, int* pValue);
// Case-insensitive comparison: 0 when equal, else the sign of the
// difference of the first characters whose lower-case forms differ.
int qxgss_INT_qx_strcmp(const char* psz1, const char* psz2);
const char* qxgss_INT_GetValueString(const NameValueData_t* pNvl, const char* pszName);
int qxgss_INT_IndirectLookupNVL(const char* pszName, const char** ppszValue, const NameValueData_t* pFirst,
                                const NameValueData_t* pSecond);
std::size_t qxgss_INT_RoundUpBufferSize(std::size_t n, std::size_t nAlign);
