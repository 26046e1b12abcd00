// Configuration images: any bytes are either refused by validation or open
// as an image whose every element, attribute, data text and token can be
// read without reading past the copy, and whose tree walk ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qxgss/configapi.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

int g_nVisited = 0;

void walk(qcfg_handle_t h, int id, int nDepth) {
  ++g_nVisited;
  const char* pszName = nullptr;
  check(QcfgGetElementName_r(h, id, &pszName) == 0 && pszName != nullptr && *pszName != 0);
  int n = 0;
  NameValueList_t* pNvl = nullptr;
  check(QcfgEnumAttributes_r(h, id, &n, &pNvl) == 0);
  for (int i = 0; i < n; ++i) {
    volatile std::size_t cb = std::strlen(pNvl[i].pszName) + std::strlen(pNvl[i].pszValue);
    (void)cb;
    char* pszValue = nullptr;
    check(QcfgGetAttribute_r(h, id, pNvl[i].pszName, &pszValue) == 0 && pszValue != nullptr);
  }
  std::free(pNvl);
  TokenList_t* pToks = nullptr;
  check(QcfgGetData_r(h, id, &n, &pToks) == 0);
  std::free(pToks);
  if (QcfgGetDataEx_r(h, id, &n, &pToks) == 0) {
    for (int i = 0; i < n; ++i) std::free(pToks[i].pszToken);
    std::free(pToks);
  }
  ElementList_t* pEls = nullptr;
  check(QcfgEnumElements_r(h, id, &n, &pEls) == 0);
  for (int i = 0; i < n; ++i) walk(h, pEls[i].ElementId, nDepth + 1);
  std::free(pEls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  bool fValid = QcfgValidateImage(pData, nSize);
  qcfg_handle_t h = QcfgOpenMappedImage(pData, nSize);
  check(fValid == (h != nullptr));
  if (h == nullptr) return 0;
  int iRoot = -1;
  check(QcfgGetRootElement_r(h, &iRoot) == 0 && iRoot == 0);
  g_nVisited = 0;
  walk(h, 0, 0);
  // The tree visits each element at most once.
  std::uint32_t uLast = 0;
  std::memcpy(&uLast, pData + 12, 4);
  check(std::uint32_t(g_nVisited) <= uLast + 1);
  check(QcfgCloseFile(h) == 0);
  return 0;
}
