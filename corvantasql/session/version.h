// The version texts that every error text and the client attributes carry.
#pragma once

#include <memory>
#include <string>

namespace corvantasql {

// A text that one thread may replace while others read it: a reader always
// gets one whole text, the old or the new, never a torn one.
class SharedText {
 public:
  explicit SharedText(std::string s) : m_p(std::make_shared<const std::string>(std::move(s))) {}
  std::shared_ptr<const std::string> load() const { return std::atomic_load(&m_p); }
  std::string get() const { return *load(); }
  void set(std::string s) { std::atomic_store(&m_p, std::make_shared<const std::string>(std::move(s))); }

 private:
  std::shared_ptr<const std::string> m_p;
};

// The library's own version text until a host replaces it with its
// package's version when it opens a connection.
extern SharedText G_sVersionNumber;
inline constexpr const char* kLibraryVersion = "17.20.29";

// The operating system and processor the library is built for.
extern const char* const G_sPlatform;

// The run-time description: the compiler and version the library was built
// with, a blank, and G_sPlatform, e.g. "g++ 12.2.0 linux amd64". Constant
// data, so it is ready before any start-up code runs.
extern const char* const G_sRuntime;

}  // namespace corvantasql
