// The buffer of every token, text and record the security library passes
// around: a length and a pointer. The empty buffer is length 0 with a
// null value. A buffer the library returns belongs to the caller; its
// value comes from malloc.
#pragma once

#include <cstddef>

struct qxgss_buffer_desc_struct {
  std::size_t length;
  void* value;
};
typedef qxgss_buffer_desc_struct qxgss_buffer_desc;
typedef qxgss_buffer_desc_struct* qxgss_buffer_t;
