// Text utilities of the configuration readers.
#include "qxgss/qxgssutil_text.h"

#include <cctype>
#include <cstdint>

namespace {

// The cast matters because tolower is undefined for negative values other than EOF, which a signed
// char can hold.
int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

}  // namespace

int qxgss_INT_TestNumeric(const char* psz) {
  if (psz == nullptr) return 0;
  // One sign at most is skipped: "+-5" then fails on the '-'.
  if (*psz == '+' || *psz == '-') ++psz;
  int n = 0;
  for (; *psz != 0; ++psz, ++n) {
    // An eleventh digit is refused, leading zeros included, which bounds what qxgss_INT_ParseInt32
    // has to add up.
    if (*psz < '0' || *psz > '9' || n == 10) return 0;
  }
  return n >= 1 ? 1 : 0;
}

bool qxgss_INT_ParseInt32(const char* psz, int* pValue) {
  if (!qxgss_INT_TestNumeric(psz)) return false;
  bool fNegative = *psz == '-';
  if (*psz == '+' || *psz == '-') ++psz;
  // Ten digits at most fit easily in 64 bits, so the range test can follow the loop: "-2147483648"
  // passes, "2147483648" does not.
  std::int64_t v = 0;
  for (; *psz != 0; ++psz) v = v * 10 + (*psz - '0');
  if (fNegative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  if (pValue != nullptr) *pValue = static_cast<int>(v);
  return true;
}

int qxgss_INT_qx_strcmp(const char* psz1, const char* psz2) {
  for (;; ++psz1, ++psz2) {
    if (lower(*psz1) != lower(*psz2)) {
      // Equality ignores case, but the order comes from the original bytes: "a" against "B" gives
      // 97 - 66 = 31, so 1.
      int d = static_cast<unsigned char>(*psz1) - static_cast<unsigned char>(*psz2);
      return d < 0 ? -1 : (d > 0 ? 1 : (lower(*psz1) < lower(*psz2) ? -1 : 1));
    }
    if (*psz1 == 0) return 0;
  }
}

const char* qxgss_INT_GetValueString(const NameValueData_t* pNvl, const char* pszName) {
  if (pNvl == nullptr || pNvl->pPtr == nullptr || pszName == nullptr) return nullptr;
  for (int i = 0; i < pNvl->Count; ++i) {
    // With duplicate names the first entry wins.
    if (qxgss_INT_qx_strcmp(pNvl->pPtr[i].pszName, pszName) == 0) return pNvl->pPtr[i].pszValue;
  }
  return nullptr;
}

int qxgss_INT_IndirectLookupNVL(const char* pszName, const char** ppszValue, const NameValueData_t* pFirst,
                                const NameValueData_t* pSecond) {
  // The value found in pFirst serves as the name to look up in pSecond; if either step fails,
  // *ppszValue is left untouched.
  const char* pszMiddle = qxgss_INT_GetValueString(pFirst, pszName);
  if (pszMiddle == nullptr) return 1;
  const char* pszValue = qxgss_INT_GetValueString(pSecond, pszMiddle);
  if (pszValue == nullptr) return 1;
  if (ppszValue != nullptr) *ppszValue = pszValue;
  return 0;
}

std::size_t qxgss_INT_RoundUpBufferSize(std::size_t n, std::size_t nAlign) {
  if (nAlign == 0) return n;
  // For n = 13 and nAlign = 8 this is 20 / 8 * 8 = 16; nAlign need not be a power of two.
  return (n + nAlign - 1) / nAlign * nAlign;
}
