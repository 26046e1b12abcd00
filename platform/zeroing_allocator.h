// An allocator that zeroes every block before it lets it go: for the
// containers a secret passes through whose growth and release the code
// does not see (a JSON document's strings, maps and arrays).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/bytes.h"

namespace plat {

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    secureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const {
    return true;
  }
};

}  // namespace plat
