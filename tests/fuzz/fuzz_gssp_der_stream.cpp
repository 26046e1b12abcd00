// The streaming DER decoders on any octets, called as a token reader calls
// them: the header of a sequence, then peek and read each element. Offsets
// never leave the input and nothing is read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qxgss/gsspder2.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::vector<std::uint8_t> in(pData, pData + nSize);
  qxgss_buffer_desc b{in.size(), in.data()};
  std::uint64_t at = 0, nSeq = 0;
  gssp_encoding_class_t cls;
  bool fCons = false;
  std::uint32_t tag = 0;
  if (gsspder2_DecodeHeader(&b, &at, &nSeq, &cls, &fCons, &tag) != QXGSS_MINOR_SUCCESS) return 0;
  check(at <= in.size() && nSeq <= in.size() - at);
  std::uint64_t peek = at, covered = 0;
  int fMore = 1;
  for (int i = 0; i < 10000; ++i) {
    if (gsspder2_PeekNextTag(&b, &peek, nSeq, &tag, &covered, &fMore) != QXGSS_MINOR_SUCCESS || !fMore) break;
    check(peek <= in.size());
    std::uint64_t before = at;
    std::int64_t v = 0;
    if (gsspder2_Decode_INTEGER(&b, tag, &at, &cls, &v) != QXGSS_MINOR_SUCCESS) {
      at = before;
      qxgss_buffer_desc out{0, nullptr};
      if (gsspder2_Decode_OCTET(&b, tag, &at, &cls, &out) != QXGSS_MINOR_SUCCESS) break;
      gssp_release_buffer(nullptr, &out);
    }
    check(at <= in.size());
  }
  return 0;
}
