// A boolean that one thread may set while others read it, and that copies
// like a plain value (a copy takes the value at that moment). For flags of
// records that are otherwise used by one thread at a time, such as a rows
// object that the SQL layer closes from the thread that ends a context
// while the binding layer asks whether it is closed.
#pragma once

#include <atomic>
#include <string>

namespace plat {

class SharedFlag {
 public:
  SharedFlag(bool b = false) noexcept : m_b(b) {}  // NOLINT: implicit on purpose
  SharedFlag(const SharedFlag& o) noexcept : m_b(o.load()) {}
  SharedFlag& operator=(const SharedFlag& o) noexcept {
    store(o.load());
    return *this;
  }
  SharedFlag& operator=(bool b) noexcept {
    store(b);
    return *this;
  }
  operator bool() const noexcept { return load(); }  // NOLINT: implicit on purpose

  bool load() const noexcept { return m_b.load(std::memory_order_acquire); }
  void store(bool b) noexcept { m_b.store(b, std::memory_order_release); }

 private:
  std::atomic<bool> m_b;
};

// %v: "true" or "false".
inline void formatValue(std::string& out, const SharedFlag& f, char) { out += f.load() ? "true" : "false"; }

}  // namespace plat
