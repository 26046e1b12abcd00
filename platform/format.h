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
// Error texts and log lines are made by Messagef and Logf instead, from a
// format that is a literal (Literal): they escape every value they are
// given, by the one rule of escapedText, so a host name, a user, a
// gateway's text or a file name can bring no line, control, hidden or
// bidirectional character of its own into them, whichever message quotes
// it. What they make has a type of its own (ErrorText, LogText), which the
// error makers and the log writers take and nothing else makes, so a text
// from outside reaches neither unescaped. An Error, an ErrorText and a
// LogText are put in as they stand (their texts were made the same way);
// %q and %c escape by the same rule, always; numbers are numbers. A text of
// several lines is made of lines each with its values escaped, joined by
// the format's own line feeds; the log writer puts a tab after each, so
// that no further line reads as a record of its own.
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

class LogText;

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
};

void formatValue(std::string& out, const Error& err, char verb);
void formatValue(std::string& out, const ErrorText& text, char verb);

// The one escape of a value from outside, for error texts and log lines
// alike: a backslash doubled; C0 controls and DEL as \xNN (\x0a for a line
// feed, \x09 for a tab); a byte that is not UTF-8 as \xNN; the C1 controls,
// the line and paragraph separators and every format character (general
// category Cf: soft hyphen, zero-width spaces and joiners, word joiner,
// byte order mark, bidirectional marks, embeddings, overrides and isolates,
// interlinear annotations, tag characters, ...) as \uNNNN, or \UNNNNNNNN
// above U+FFFF. Anything else, a plain printable text above all, comes out
// as it is.
std::string escapedText(std::string_view s);
void appendEscaped(std::string& out, std::string_view s);
// True for the characters the escape writes as \u or \U.
bool isHiddenRune(char32_t cp);

// Appends a log line's text, made by Logf or a literal: each line after the
// first starts with a tab, so that no line of it reads as a record of its
// own. Nothing else changes: its values were escaped when it was made.
void appendLogLines(std::string& out, std::string_view s);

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

// The types whose text the formatter made: put in as they stand.
template <typename T>
struct IsOwnText
    : std::bool_constant<std::is_same_v<T, Error> || std::is_same_v<T, ErrorText> || std::is_same_v<T, LogText>> {};

// How the formatter reaches the text of the types only it makes.
struct TextAccess {
  static std::string& of(ErrorText& t) { return t.own(); }
};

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
    a.bOwnText = IsOwnText<D>::value;
  } else if constexpr (IsVector<D>::value) {
    a.kind = FmtArg::Custom;
    a.custom = &listThunk<D>;
    a.p = &v;
    a.bOwnText = IsOwnText<typename D::value_type>::value;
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
void MessagefTo(ErrorText& out, Literal format, const Args&... args) {
  const FmtArg aArgs[sizeof...(Args) + 1] = {fmt_detail::makeArg(args)..., FmtArg{}};
  vformatTo(fmt_detail::TextAccess::of(out), format.view(), std::span<const FmtArg>(aArgs, sizeof...(Args)),
            FmtEscape::Message);
}

template <typename... Args>
ErrorText Messagef(Literal format, const Args&... args) {
  ErrorText t;
  MessagefTo(t, format, args...);
  return t;
}

// A new error whose text is made by Messagef.
template <typename... Args>
Error Errorf(Literal format, const Args&... args) {
  return Error::New(Messagef(format, args...));
}

// A log line's text: a literal, or what Logf made with every value escaped.
// Its own type, so that the log writers take nothing else. A text of
// several lines is joined from such texts and literal line feeds.
class LogText {
 public:
  // A line without values: a literal, which is a line as it stands.
  template <size_t N>
  consteval LogText(const char (&sz)[N]) : m_sLiteral(Literal(sz).view()) {}  // NOLINT(google-explicit-constructor)
  std::string_view str() const { return m_sOwn ? std::string_view(*m_sOwn) : m_sLiteral; }

  LogText& operator+=(const LogText& o) {
    own() += o.str();
    return *this;
  }
  friend LogText operator+(LogText a, const LogText& b) { return a += b; }
  friend bool operator==(const LogText& a, std::string_view b) { return a.str() == b; }

 private:
  template <typename... Args>
  friend LogText Logf(Literal format, const Args&... args);
  LogText() = default;
  std::string& own() {
    if (!m_sOwn) m_sOwn.emplace(m_sLiteral);
    return *m_sOwn;
  }
  std::string_view m_sLiteral;
  std::optional<std::string> m_sOwn;
};

void formatValue(std::string& out, const LogText& text, char verb);

template <typename... Args>
LogText Logf(Literal format, const Args&... args) {
  LogText t;
  const FmtArg aArgs[sizeof...(Args) + 1] = {fmt_detail::makeArg(args)..., FmtArg{}};
  vformatTo(t.own(), format.view(), std::span<const FmtArg>(aArgs, sizeof...(Args)), FmtEscape::Log);
  return t;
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
