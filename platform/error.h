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
// An error's text is made only of the library's own literals and of values
// escaped by the formatter (platform/format.h: Messagef, Errorf): the
// makers take an ErrorText, which is either a literal, fixed when the
// library was compiled, or what the formatter made. A text made at run time
// (a std::string, a char array filled by a call) does not compile as one.
//
// An error may also carry a code, set where it is made: the number by
// which its maker tells the failure (the database's code of an error
// parcel, the driver's own), never read back out of the words, which may
// hold any text from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// A text of the library's own, fixed at compile time: a string literal or a
// constant array. Formats are of this type, so that a value never becomes
// a format.
class Literal {
 public:
  template <size_t N>
  consteval Literal(const char (&sz)[N]) : m_s(sz, N - 1) {  // NOLINT(google-explicit-constructor)
    if (sz[N - 1] != '\0') throw "a literal ends with its terminating zero";
  }
  constexpr std::string_view view() const { return m_s; }

 private:
  std::string_view m_s;
};

namespace fmt_detail {
struct TextAccess;
}

// The text of an error or of a part of one: a literal, or what the
// formatter made (every value in it escaped). Nothing else makes one.
class ErrorText {
 public:
  ErrorText() = default;
  template <size_t N>
  consteval ErrorText(const char (&sz)[N]) : m_sLiteral(Literal(sz).view()) {}  // NOLINT(google-explicit-constructor)
  ErrorText(Literal s) : m_sLiteral(s.view()) {}  // NOLINT(google-explicit-constructor)

  std::string_view view() const { return m_sOwn ? std::string_view(*m_sOwn) : m_sLiteral; }
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }

  ErrorText& operator+=(const ErrorText& o) {
    own() += o.view();
    return *this;
  }
  friend ErrorText operator+(ErrorText a, const ErrorText& b) { return a += b; }
  friend bool operator==(const ErrorText& a, std::string_view b) { return a.view() == b; }

  // Zeroes and empties the text (one that may quote what a secret's holder
  // wrote), before its memory goes back.
  void wipe();

 private:
  friend struct fmt_detail::TextAccess;
  friend class Error;
  std::string& own() {
    if (!m_sOwn) m_sOwn.emplace(m_sLiteral);
    return *m_sOwn;
  }
  std::string take() && { return m_sOwn ? std::move(*m_sOwn) : std::string(m_sLiteral); }
  std::string_view m_sLiteral;
  std::optional<std::string> m_sOwn;
};

struct ErrorKind {
  const char* szName;  // for people reading a debugger, never decided on
};

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(ErrorText text) { return Error(std::move(text).take(), Error()); }
  // A new error with the given text that wraps another one (for `is`); the
  // text is expected to contain whatever of the cause it wants to show.
  static Error Wrap(ErrorText text, Error cause) { return Error(std::move(text).take(), std::move(cause)); }
  // A new error with the given text that tells of `first` and then
  // `second`, both present; it wraps neither (for `is`).
  static Error Chain(ErrorText text, Error first, Error second);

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
  // True when this error, or any error it wraps or chains at any depth,
  // was given the kind: whether it tells of such a failure among others.
  // Allocates nothing.
  bool tellsOfKind(const ErrorKind& kind) const noexcept;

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
