// OID text to DER contents and DER contents to text on any input. The first
// octet picks the direction and the header form; whatever converts must
// convert back to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/gsspapi_registry.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const int fHeader = pData[0] & 1;
  const bool fText = (pData[0] & 2) != 0;
  if (fText) {
    std::string text(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    std::uint32_t n = 0;
    unsigned char* pDer = nullptr;
    if (gssp_oidstr_to_oidder(nullptr, fHeader, 0, text.c_str(), &n, &pDer) != GSS_S_COMPLETE) {
      check(pDer == nullptr);
      return 0;
    }
    char* psz = nullptr;
    check(gssp_oidder_to_oidstr(nullptr, fHeader, nullptr, n, pDer, &psz) == GSS_S_COMPLETE);
    std::uint32_t n2 = 0;
    unsigned char* pDer2 = nullptr;
    check(gssp_oidstr_to_oidder(nullptr, fHeader, 0, psz, &n2, &pDer2) == GSS_S_COMPLETE);
    check(n == n2 && std::memcmp(pDer, pDer2, n) == 0);
    std::free(pDer);
    std::free(pDer2);
    std::free(psz);
    return 0;
  }
  std::vector<unsigned char> der(pData + 1, pData + nSize);
  char* psz = nullptr;
  std::uint32_t cls = 0;
  if (gssp_oidder_to_oidstr(nullptr, fHeader, &cls, static_cast<std::uint32_t>(der.size()),
                            der.empty() ? pData : der.data(), &psz) != GSS_S_COMPLETE)
    return 0;
  // The text reads back to an OID whose text is the same again.
  std::uint32_t n = 0;
  unsigned char* pDer = nullptr;
  if (gssp_oidstr_to_oidder(nullptr, 0, 0, psz, &n, &pDer) == GSS_S_COMPLETE) {
    char* psz2 = nullptr;
    check(gssp_oidder_to_oidstr(nullptr, 0, nullptr, n, pDer, &psz2) == GSS_S_COMPLETE);
    check(std::strcmp(psz, psz2) == 0);
    std::free(psz2);
    std::free(pDer);
  }
  std::free(psz);
  return 0;
}
