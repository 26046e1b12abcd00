// The place in the source that called a function, for log lines and error
// texts. std::source_location where the standard library offers it; clang
// 14 (the fuzzing compiler) with libstdc++ 12 does not, and gets a stand-in
// with the same interface built on the compiler's location builtins.
#pragma once

#include <cstdint>
#if __has_include(<source_location>)
#include <source_location>
#endif

namespace plat {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* pszFile = __builtin_FILE(),
                                          const char* pszFunction = __builtin_FUNCTION(),
                                          uint_least32_t uLine = __builtin_LINE(),
                                          uint_least32_t uColumn = __builtin_COLUMN()) noexcept {
    SourceLocation loc;
    loc.m_pszFile = pszFile;
    loc.m_pszFunction = pszFunction;
    loc.m_uLine = uLine;
    loc.m_uColumn = uColumn;
    return loc;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return m_pszFile; }
  constexpr const char* function_name() const noexcept { return m_pszFunction; }
  constexpr uint_least32_t line() const noexcept { return m_uLine; }
  constexpr uint_least32_t column() const noexcept { return m_uColumn; }

 private:
  const char* m_pszFile = "";
  const char* m_pszFunction = "";
  uint_least32_t m_uLine = 0;
  uint_least32_t m_uColumn = 0;
};
#endif

}  // namespace plat
