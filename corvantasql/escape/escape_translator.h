// Escape translation: the request text of a rows object, scanned once from
// left to right, with its brace-delimited escape clauses turned into the
// database's own SQL and its function clauses handed to the scalar and
// driver escape functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <initializer_list>

#include "corvantasql/base/errors.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;

// Translates the request text of the rows object's statement into
// m_sNativeSQL, applies the driver escape functions to the rows object and
// its connection as their clauses close, then runs the cross-checks and
// answers of the driver escape functions. Called once per rows object,
// after its options have their defaults.
Error toNativeSQL(CorvantaRows& rows);

// One function clause being replaced: what a replacement producer reads and
// where it leaves an error.
struct EscapeCall {
  CorvantaRows& rows;
  corvantaConnection& con;
  std::string_view sFuncName;              // as written, trailing blanks kept
  int nArgCount = 0;                       // all arguments, also past the fourth
  std::array<std::string_view, 4> asArgs;  // a1..a4, trimmed; empty when absent
  std::string_view sAllArgs;               // everything between the parentheses, trimmed
  Error err;                               // set by a producer to end the translation
  // For the arguments a composer reads only the beginning of
  // (uReadsArgHeads): asArgs holds the first kEscArgHead bytes of the text,
  // and the flag says that more follows.
  std::array<bool, 4> abArgCut{};

  std::string_view a1() const { return asArgs[0]; }
  std::string_view a2() const { return asArgs[1]; }
  std::string_view a3() const { return asArgs[2]; }
  std::string_view a4() const { return asArgs[3]; }
};

// How many bytes of an argument's text a composer that reads only its
// beginning is given: enough to tell every prefix and whole word it looks
// for (17 bytes at most) even where case mapping shrinks a character to a
// quarter of its bytes.
inline constexpr size_t kEscArgHead = 80;

// One part of a replacement: literal text, or argument nArg (0 for a1) as
// the clause wrote it, trimmed; or that argument's text in upper case
// without its first nSkip bytes (of the upper-case text).
struct EscapePiece {
  constexpr EscapePiece(std::string_view s) : sText(s) {}
  constexpr EscapePiece(const char* s) : sText(s) {}
  constexpr EscapePiece(const std::string& s) : sText(s) {}
  static constexpr EscapePiece argument(int n) {
    EscapePiece p{std::string_view()};
    p.nArg = n;
    return p;
  }
  static constexpr EscapePiece upperArgument(int n, size_t nSkipBytes) {
    EscapePiece p = argument(n);
    p.bUpper = true;
    p.nSkip = nSkipBytes;
    return p;
  }
  std::string_view sText;
  int nArg = -1;
  bool bUpper = false;
  size_t nSkip = 0;
};

// A replacement made of literal text and arguments. The arguments are not
// copied: the translator splices them in where they already stand, so that
// nested clauses cost no more than flat ones.
class EscapeReplacement {
 public:
  struct Part {
    size_t nOffset;  // into literals() when nArg < 0; the bytes skipped when bUpper
    size_t nLength;
    int nArg;
    bool bUpper;
  };
  void put(std::initializer_list<EscapePiece> aPieces) {
    for (const EscapePiece& p : aPieces) {
      if (p.nArg >= 0) {
        m_aParts.push_back(Part{p.bUpper ? p.nSkip : 0, 0, p.nArg, p.bUpper});
      } else if (!p.sText.empty()) {
        m_aParts.push_back(Part{m_sLiterals.size(), p.sText.size(), -1, false});
        m_sLiterals += p.sText;
      }
    }
  }
  void clear() {
    m_aParts.clear();
    m_sLiterals.clear();
  }
  const std::vector<Part>& parts() const { return m_aParts; }
  const std::string& literals() const { return m_sLiterals; }
  bool hasArguments() const {
    for (const Part& p : m_aParts)
      if (p.nArg >= 0) return true;
    return false;
  }

 private:
  std::vector<Part> m_aParts;
  std::string m_sLiterals;
};

inline constexpr EscapePiece kEscArg1 = EscapePiece::argument(0);
inline constexpr EscapePiece kEscArg2 = EscapePiece::argument(1);
inline constexpr EscapePiece kEscArg3 = EscapePiece::argument(2);
inline constexpr EscapePiece kEscArg4 = EscapePiece::argument(3);

// One candidate of the dispatch. A candidate either produces its whole
// replacement text (after reading any of its arguments) or composes it of
// literals and arguments, reading only the arguments in uReadsArgs.
struct EscFunction {
  std::string_view sName;  // upper case; matched as a prefix of the name written
  int8_t anCounts[2];      // accepted argument counts, -1 for none; the first is named in the count error
  bool bAnyCount;
  std::string (*produce)(EscapeCall& call);
  // Only a candidate below this database version number (0: always).
  uint32_t uBelowDatabaseVersion = 0;
  void (*compose)(EscapeCall& call, EscapeReplacement& r) = nullptr;
  uint8_t uReadsArgs = 0;  // bit a: compose reads the text of argument a+1
  uint8_t uReadsArgHeads = 0;  // bit a: compose reads the beginning of argument a+1
};

}  // namespace corvantasql
