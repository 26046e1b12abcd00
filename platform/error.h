// An error is a value that carries its text and, optionally, the error it
// wraps. "No error" is the empty value. Errors are compared by identity
// (`is`), which lets callers recognise particular errors, such as the two
// context errors, as those very values rather than by their texts.
//
// An error may also carry a kind, set where it is made: what sort of
// failure it tells of (a cut that a close made, the database's refusal), so
// that code decides by the kind and never by the words. Kinds are declared
// by whoever makes such errors, as objects compared by address. An error
// that chains two others (one after the other, as a close reports the
// failures of its steps) keeps both, for the questions on kinds.
//
// An error may also carry a code, set where it is made: the number by
// which its maker tells the failure (the database's code of an error
// parcel, the driver's own), never read back out of the words, which may
// hold any text from outside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

struct ErrorKind {
  const char* szName;  // for people reading a debugger, never decided on
};

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string sText) { return Error(std::move(sText), Error()); }
  // A new error with the given text that wraps another one (for `is`); the
  // text is expected to contain whatever of the cause it wants to show.
  static Error Wrap(std::string sText, Error cause) { return Error(std::move(sText), std::move(cause)); }
  // A new error with the given text that tells of `first` and then
  // `second`, both present; it wraps neither (for `is`).
  static Error Chain(std::string sText, Error first, Error second);

  // The same error (text, cause, parts, code) with the given kind.
  Error withKind(const ErrorKind& kind) const;
  // The same error (text, cause, parts, kind) with the given code; 0 for
  // none.
  Error withCode(int64_t nCode) const;

  explicit operator bool() const { return m_p != nullptr; }
  bool ok() const { return m_p == nullptr; }

  // The text; empty for no error.
  const std::string& text() const;
  // The wrapped error, if any.
  Error cause() const;
  // This error's own kind; none when it was made without one.
  const ErrorKind* kind() const;
  // The code of the failure this error tells of: its own; without one,
  // that of the error it wraps, at any depth; for a chain, its first
  // error's, else its second's. 0 for none.
  int64_t code() const;

  // True when this error is `target`, or wraps it at any depth.
  bool is(const Error& target) const;
  bool sameAs(const Error& o) const { return m_p == o.m_p; }

  // True when this error tells only of failures of the kind. An error that
  // was given a kind of its own is of that kind alone. One given no kind
  // but a code tells of a failure of its own (the host reads it by that
  // code), so it is of no kind. One with neither adds no news: a wrapper is
  // of the kind of the error it wraps, a chain of a kind when each error it
  // chains is. So a wrapper that restates its cause leaves it as it is, and
  // one that tells of more is given its own kind or code by its maker. False
  // for no error.
  bool onlyOfKind(const ErrorKind& kind) const;

 private:
  struct Rep;
  Error(std::string sText, Error cause);
  explicit Error(std::shared_ptr<const Rep> p) : m_p(std::move(p)) {}
  std::shared_ptr<const Rep> m_p;
};

struct Error::Rep {
  std::string text;
  Error cause;
  const ErrorKind* pKind = nullptr;
  // A chain's two errors, in their order; none otherwise.
  Error first;
  Error second;
  int64_t nCode = 0;
};

inline Error Error::cause() const { return m_p ? m_p->cause : Error(); }

inline const ErrorKind* Error::kind() const { return m_p ? m_p->pKind : nullptr; }

inline Error::Error(std::string sText, Error cause)
    : m_p(std::make_shared<const Rep>(Rep{std::move(sText), std::move(cause), nullptr, Error(), Error()})) {}

// A value or an error, for operations that return both.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace plat
