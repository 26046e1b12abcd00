// Printf-style formatting with the placeholders that the driver's message
// texts are written in: %v prints a value in its natural form, %d decimal,
// %x and %X hexadecimal, %s text, %q a quoted text, %c a character, %t a
// boolean, %f/%e/%g floats; flags "-+ 0#", width and precision as usual;
// "%%" is a percent sign.
//
// Natural forms (%v): booleans "true"/"false"; integers in decimal (uint8_t
// and char too: they are numbers here); floats in the shortest form that
// reads back exactly, with an exponent from 1e+06 and below 1e-04; texts as
// they are; byte sequences and lists as "[a b c]"; an Error as its text, or
// "<nil>" for none; pointers (also %p) as 0x and lower-case hex. A type
// can take part by providing
//   void formatValue(std::string& out, const T& v, char verb);
// found by argument-dependent lookup.
//
// A missing argument prints "%!v(MISSING)", an unknown verb "%!z(...)" and
// surplus arguments "%!(EXTRA ...)", so a wrong format never crashes.
//
// Error texts and log lines are made by Messagef and Logf instead: they
// escape every value they are given (escapedText), so a host name, a user,
// a gateway's text or a file name can bring no line, control or bidi
// override of its own into them, whichever message quotes it. An Error is
// put in as it stands (its text was made the same way), %q quotes as
// usual, numbers are numbers. Only Logf keeps the line feeds of a value
// wrapped in KeepLines (a text laid out in lines of our own, such as a
// certificate's description); the log writer marks the lines after the
// first so that none reads as a record of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace plat {

struct FmtArg {
  enum Kind : uint8_t { Bool, Int, Uint, Float, Str, Bytes, Ptr, Custom };
  Kind kind;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string_view s;  // Str and Bytes
  void (*custom)(std::string& out, const void* p, char verb) = nullptr;
  const void* p = nullptr;
  bool bOwnText = false;  // Custom: a text already made by Messagef or Logf
  bool bKeepLines = false;  // Str: KeepLines
};

void formatValue(std::string& out, const Error& err, char verb);

// The escaped form of a value from outside: a backslash doubled; C0
// controls and DEL as \xNN (\x0a for a line feed); the C1 controls, the
// line and paragraph separators and the bidirectional marks, embeddings,
// overrides and isolates as \uNNNN; a byte that is not UTF-8 as \xNN.
// Anything else, a plain printable text above all, comes out as it is.
std::string escapedText(std::string_view s);
void appendEscaped(std::string& out, std::string_view s);

// Appends a log line's text: each line after the first starts with a tab,
// so that no line of it reads as a record of its own, and a control,
// hidden character or stray byte that reached the text as it is (in the
// text of an error made elsewhere) is escaped as in escapedText. A
// backslash is left alone: the values in the text were escaped already.
void appendLogLines(std::string& out, std::string_view s);

// A value whose line feeds a log line keeps: a text laid out in lines of our
// own with values from outside in them. Everything else in it is escaped as
// in any value; an error text escapes its line feeds too.
struct KeepLines {
  std::string_view s;
};

// How vformatTo treats the values of text: as they are (Sprintf), or
// escaped (Messagef for error texts, Logf for log lines).
enum class FmtEscape : uint8_t { None, Message, Log };

namespace fmt_detail {

template <typename T>
concept HasFormatValue = requires(std::string& out, const T& v) { formatValue(out, v, 'v'); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
void customThunk(std::string& out, const void* p, char verb) {
  formatValue(out, *static_cast<const T*>(p), verb);
}

void appendArg(std::string& out, const FmtArg& a, char verb);

template <typename T>
void listThunk(std::string& out, const void* p, char verb);

template <typename T>
FmtArg makeArg(const T& v) {
  FmtArg a{};
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Bool;
    a.b = v;
  } else if constexpr (std::is_enum_v<D>) {
    using U = std::underlying_type_t<D>;
    if constexpr (std::is_signed_v<U>) {
      a.kind = FmtArg::Int;
      a.i = int64_t(v);
    } else {
      a.kind = FmtArg::Uint;
      a.u = uint64_t(v);
    }
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      a.kind = FmtArg::Int;
      a.i = int64_t(v);
    } else {
      a.kind = FmtArg::Uint;
      a.u = uint64_t(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Float;
    a.f = double(v);
  } else if constexpr (std::is_same_v<D, KeepLines>) {
    a.kind = FmtArg::Str;
    a.s = v.s;
    a.bKeepLines = true;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Str;
    a.s = std::string_view(v);
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    a.kind = FmtArg::Ptr;
    a.u = uint64_t(reinterpret_cast<uintptr_t>(v));
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> ||
                       std::is_same_v<D, std::span<const uint8_t>> ||
                       std::is_same_v<D, std::span<uint8_t>>) {
    a.kind = FmtArg::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (HasFormatValue<D>) {
    a.kind = FmtArg::Custom;
    a.custom = &customThunk<D>;
    a.p = &v;
    a.bOwnText = std::is_same_v<D, Error>;
  } else if constexpr (IsVector<D>::value) {
    a.kind = FmtArg::Custom;
    a.custom = &listThunk<D>;
    a.p = &v;
    a.bOwnText = std::is_same_v<typename D::value_type, Error>;
  } else {
    static_assert(sizeof(D) == 0, "plat::Sprintf: no formatValue for this type");
  }
  return a;
}

template <typename T>
void listThunk(std::string& out, const void* p, char verb) {
  const T& v = *static_cast<const T*>(p);
  out += '[';
  bool bFirst = true;
  for (const auto& e : v) {
    if (!bFirst) out += ' ';
    bFirst = false;
    appendArg(out, makeArg(e), verb);
  }
  out += ']';
}

}  // namespace fmt_detail

// Formats into `out` (appending).
void vformatTo(std::string& out, std::string_view sFormat, std::span<const FmtArg> args,
               FmtEscape escape = FmtEscape::None);

template <typename... Args>
void SprintfTo(std::string& out, std::string_view sFormat, const Args&... args) {
  const FmtArg aArgs[sizeof...(Args) + 1] = {fmt_detail::makeArg(args)..., FmtArg{}};
  vformatTo(out, sFormat, std::span<const FmtArg>(aArgs, sizeof...(Args)));
}

template <typename... Args>
std::string Sprintf(std::string_view sFormat, const Args&... args) {
  std::string s;
  SprintfTo(s, sFormat, args...);
  return s;
}

// The text of an error or of a part of one: every value escaped.
template <typename... Args>
void MessagefTo(std::string& out, std::string_view sFormat, const Args&... args) {
  const FmtArg aArgs[sizeof...(Args) + 1] = {fmt_detail::makeArg(args)..., FmtArg{}};
  vformatTo(out, sFormat, std::span<const FmtArg>(aArgs, sizeof...(Args)), FmtEscape::Message);
}

template <typename... Args>
std::string Messagef(std::string_view sFormat, const Args&... args) {
  std::string s;
  MessagefTo(s, sFormat, args...);
  return s;
}

// A new error whose text is made by Messagef.
template <typename... Args>
Error Errorf(std::string_view sFormat, const Args&... args) {
  return Error::New(Messagef(sFormat, args...));
}

// A log line's text: every value escaped, KeepLines keeping its line feeds.
// Its own type, so that the log writers take nothing else.
class LogText {
 public:
  // A line without values: a literal, which is a line as it stands.
  template <size_t N>
  LogText(const char (&sz)[N]) : m_s(sz, strnlen(sz, N)) {}  // NOLINT(google-explicit-constructor)
  const std::string& str() const { return m_s; }

 private:
  template <typename... Args>
  friend LogText Logf(std::string_view sFormat, const Args&... args);
  friend LogText operator+(LogText a, const LogText& b);
  LogText() = default;
  std::string m_s;
};

template <typename... Args>
LogText Logf(std::string_view sFormat, const Args&... args) {
  LogText t;
  const FmtArg aArgs[sizeof...(Args) + 1] = {fmt_detail::makeArg(args)..., FmtArg{}};
  vformatTo(t.m_s, sFormat, std::span<const FmtArg>(aArgs, sizeof...(Args)), FmtEscape::Log);
  return t;
}

inline LogText operator+(LogText a, const LogText& b) {
  a.m_s += b.m_s;
  return a;
}

// The natural (%v) text of one value.
template <typename T>
std::string toText(const T& v) {
  return Sprintf("%v", v);
}

// The shortest decimal form of a float that reads back exactly, with the
// exponent rule of %v.
std::string formatFloatShortest(double f);

}  // namespace plat
