// A JSON text walked in place, its values told to a handler as they come
// (as a SAX reader does), for texts that hold secrets: every string is
// decoded into the walker's own secret text, so that the walk leaves no
// unzeroed copy of a password or a token behind. The grammar is RFC 8259's
// with UTF-8 strings; a byte order mark at the start is skipped; a number
// too large for a double is refused, as the JSON reader refuses it. The
// walk also words the fault of a malformed text itself, so that no such
// text ever goes to a reader that keeps buffers of its own. It runs in
// time linear in the text: each string is decoded once, and the buffer it
// is decoded into zeroes only what the string before it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/secret.h"

namespace corvantasql {

class jsonWalkHandler {
 public:
  virtual ~jsonWalkHandler() = default;
  // Each returns false to end the walk there.
  virtual bool null() = 0;
  virtual bool boolean(bool b) = 0;
  // A number as it is written.
  virtual bool number(std::string_view sText) = 0;
  // A string or a member's name, decoded into the walker's buffer: the
  // handler may take it (the buffer is zeroed when the walk ends).
  virtual bool string(plat::SecretText& s) = 0;
  virtual bool key(plat::SecretText& s) = 0;
  virtual bool startObject() = 0;
  virtual bool endObject() = 0;
  virtual bool startArray() = 0;
  virtual bool endArray() = 0;

  // Where the walk is in the text when it calls: at the opening bracket of
  // an object or array that starts, just past the closing one of one that
  // ends.
  size_t nOffset = 0;
};

enum class jsonWalk {
  done,       // the value walked to its end
  malformed,  // not JSON: the walk ended where the fault is
  tooDeep,    // an object or array opened more than nMaxDepth levels deep
  stopped,    // the handler ended the walk
};

// Where a malformed text stopped the walk and why. The words are the
// walk's own and name no byte of the text but the JSON punctuation it
// found, so that a fault inside a secret shows none of it.
struct jsonFault {
  size_t nByte = 0;  // the offset of the byte the walk stopped at; the text's size at its end
  // What the walk expected there ("expected ':' after a member's name"),
  // to be followed by what it found; or, with bBroken, what is wrong
  // with the byte there ("invalid UTF-8 in a string").
  std::string_view sWhat;
  bool bBroken = false;
};

// Walks the first value of the text. With bWhole, only blanks may follow
// it; otherwise the walk ends with the value, whatever follows. A malformed
// text's fault goes to pFault when one is given.
jsonWalk walkJSON(std::string_view sText, jsonWalkHandler& h, size_t nMaxDepth, bool bWhole,
                  jsonFault* pFault = nullptr);

// The fault of a malformed text in words: "json: parse error at line L,
// column C: " and what is wrong there. Lines are counted by line feeds,
// columns in bytes from 1; the end of the text counts as one byte more.
std::string jsonFaultText(std::string_view sText, const jsonFault& fault);

// A number the walk handed over, as the JSON reader takes it: an integer
// that fits 64 bits as that integer, anything else as the nearest double
// (zero when too small; infinite when too large, which the walk never
// hands over).
std::variant<std::int64_t, std::uint64_t, double> jsonNumberValue(std::string_view s);

}  // namespace corvantasql
