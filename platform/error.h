// An error is a value that carries its text and, optionally, the error it
// wraps. "No error" is the empty value. Errors are compared by identity
// (`is`), which lets callers recognise particular errors, such as the two
// context errors, as those very values rather than by their texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace plat {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string sText) { return Error(std::move(sText), Error()); }
  // A new error with the given text that wraps another one (for `is`); the
  // text is expected to contain whatever of the cause it wants to show.
  static Error Wrap(std::string sText, Error cause) { return Error(std::move(sText), std::move(cause)); }

  explicit operator bool() const { return m_p != nullptr; }
  bool ok() const { return m_p == nullptr; }

  // The text; empty for no error.
  const std::string& text() const;
  // The wrapped error, if any.
  Error cause() const;

  // True when this error is `target`, or wraps it at any depth.
  bool is(const Error& target) const;
  bool sameAs(const Error& o) const { return m_p == o.m_p; }

 private:
  struct Rep;
  Error(std::string sText, Error cause);
  std::shared_ptr<const Rep> m_p;
};

struct Error::Rep {
  std::string text;
  Error cause;
};

inline Error Error::cause() const { return m_p ? m_p->cause : Error(); }

inline Error::Error(std::string sText, Error cause)
    : m_p(std::make_shared<const Rep>(Rep{std::move(sText), std::move(cause)})) {}

// A value or an error, for operations that return both.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace plat
