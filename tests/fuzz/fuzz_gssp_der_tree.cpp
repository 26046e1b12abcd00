// The security library's DER tree parser on any octets: it must give a tree
// or an error, never a crash, a read past the input or unbounded recursion.
// A parsed tree serialises, and its serialisation parses back to the same
// octets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxgss/gsspder.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

// Reads every node the way the codecs do.
void walk(gssp_encoding_t p, int depth) {
  check(depth <= static_cast<int>(GSSP_ENCODING_MAX_DEPTH));
  gssp_encoding_class_t cls;
  std::uint32_t tag = 0, n = 0;
  gssp_boolean_t cons;
  check(gssp_get_encoding_identifier(nullptr, p, &cls, &tag, &cons) == GSS_S_COMPLETE);
  if (!cons) {
    std::int64_t v = 0;
    gssp_boolean_t f;
    gssp_get_encoding_data_as_int(nullptr, p, &v);
    gssp_get_encoding_data_as_boolean(nullptr, p, &f);
    qxgss_buffer_desc data{0, nullptr};
    check(gssp_get_encoding_data(nullptr, p, &data) == GSS_S_COMPLETE);
    gssp_release_buffer(nullptr, &data);
    return;
  }
  check(gssp_get_encoding_child_count(nullptr, p, &n) == GSS_S_COMPLETE);
  for (std::uint32_t i = 0; i < n; ++i) {
    gssp_encoding_t c = nullptr;
    check(gssp_get_encoding_child(nullptr, p, i, &c) == GSS_S_COMPLETE);
    walk(c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  // An exact copy, so that a read past the input is caught.
  std::vector<std::uint8_t> in(pData, pData + nSize);
  qxgss_buffer_desc b{in.size(), in.data()};
  gssp_encoding_t root = nullptr;
  if (gssp_load_encoding(nullptr, &b, &root) != GSS_S_COMPLETE) return 0;
  walk(root, 0);
  qxgss_buffer_desc first{0, nullptr};
  check(gssp_get_encoding(nullptr, root, &first) == GSS_S_COMPLETE);
  check(gssp_delete_encoding(nullptr, root) == GSS_S_COMPLETE);
  gssp_encoding_t again = nullptr;
  check(gssp_load_encoding(nullptr, &first, &again) == GSS_S_COMPLETE);
  qxgss_buffer_desc second{0, nullptr};
  check(gssp_get_encoding(nullptr, again, &second) == GSS_S_COMPLETE);
  check(first.length == second.length && std::memcmp(first.value, second.value, first.length) == 0);
  gssp_delete_encoding(nullptr, again);
  gssp_release_buffer(nullptr, &first);
  gssp_release_buffer(nullptr, &second);
  return 0;
}
