// The ASN.1 handle codec's decoder on any octets: open, find the top
// sequence and read every item and nested sequence as each item type.
// Outputs are released; nothing crashes or reads past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qxgss/gsspasn.h"

namespace {

void readAll(gsspasn_decoding_t h, std::uint32_t nItems, int depth) {
  if (depth > 80) std::abort();  // the tree's own limit keeps this far lower
  for (std::uint32_t i = 0; i < nItems; ++i) {
    gsspasn_encoding_type_t type;
    std::uint32_t tag = 0;
    if (gsspasn_get_decode_tag(h, static_cast<int>(i), &type, &tag) != QXGSS_MINOR_SUCCESS) continue;
    gsspasn_decoding_t child = nullptr;
    std::uint32_t n = 0;
    if (gsspasn_decode_as_sequence(h, static_cast<int>(i), &child, &n) == QXGSS_MINOR_SUCCESS) readAll(child, n, depth + 1);
    for (std::uint32_t t = 0; t <= 9; ++t) {
      union {
        std::int64_t i64;
        qxgss_buffer_desc buffer;
        qxgss_OID_desc oid;
        char* psz;
      } out{};
      auto r = static_cast<gsspasn_qxgss_type_t>(t);
      if (gsspasn_decode_as_item(h, static_cast<int>(i), &r, &out) != QXGSS_MINOR_SUCCESS) continue;
      if (t == GSSPASN_QXGSS_TYPE_BUFFER) std::free(out.buffer.value);
      if (t == GSSPASN_QXGSS_TYPE_OID) std::free(out.oid.elements);
      if (t == GSSPASN_QXGSS_TYPE_STR) std::free(out.psz);
    }
    char* psz = nullptr;
    if (gsspasn_get_decode_item(h, tag, GSSPASN_QXGSS_TYPE_STR, &psz) == QXGSS_MINOR_SUCCESS) std::free(psz);
    while (gsspasn_get_decode_sequence(h, tag, &child, &n) == QXGSS_MINOR_SUCCESS) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::vector<std::uint8_t> in(pData, pData + nSize);
  qxgss_buffer_desc b{in.size(), in.data()};
  gsspasn_decoding_t h = nullptr;
  if (gsspasn_open_decode_handle(&h, &b) != QXGSS_MINOR_SUCCESS) return 0;
  gsspasn_encoding_type_t type;
  std::uint32_t tag = 0, n = 0;
  gsspasn_decoding_t top = nullptr;
  if (gsspasn_get_decode_tag(h, -1, &type, &tag) == QXGSS_MINOR_SUCCESS &&
      gsspasn_get_top_decode_sequence(h, tag, &top, &n) == QXGSS_MINOR_SUCCESS)
    readAll(top, n, 0);
  if (gsspasn_close_decode_handle(&h) != QXGSS_MINOR_SUCCESS) std::abort();
  return 0;
}
