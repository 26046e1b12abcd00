// Text conversion on any octets between every pair of formats: a result or
// an error, never a read past the input; Unicode text that converts one way
// converts back to the octets it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxgss/gsspapi.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 2) return 0;
  auto from = static_cast<gssp_utf_format_t>(1 + pData[0] % 5);
  auto to = static_cast<gssp_utf_format_t>(1 + (pData[0] / 5) % 5);
  std::vector<std::uint8_t> in(pData + 1, pData + nSize);
  qxgss_buffer_desc b{in.size(), in.data()};
  qxgss_buffer_desc out{0, nullptr};
  gssp_utf_convert_flags_t flags{from, to, GSSP_UTF_STRICT_CONVERSION};
  if (gssp_convert_utf(nullptr, &b, &out, &flags) != GSS_S_COMPLETE) return 0;
  bool fUnicode = from <= GSSP_UTF32 && to <= GSSP_UTF32 && from != to;
  if (fUnicode && out.length) {
    qxgss_buffer_desc back{0, nullptr};
    gssp_utf_convert_flags_t reverse{to, from, GSSP_UTF_STRICT_CONVERSION};
    check(gssp_convert_utf(nullptr, &out, &back, &reverse) == GSS_S_COMPLETE);
    check(back.length == in.size() && std::memcmp(back.value, in.data(), in.size()) == 0);
    gssp_release_buffer(nullptr, &back);
  }
  gssp_release_buffer(nullptr, &out);
  return 0;
}
