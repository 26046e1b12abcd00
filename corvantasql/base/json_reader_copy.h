// A JSON text that holds a secret, made fit to hand to the JSON reader: the
// walk (json_walk.h) reads such a text without leaving a copy behind, but
// when the text is malformed the fault is worded by the JSON reader itself,
// which keeps what it reads in buffers of its own (its token, its strings,
// the excerpt in its exception) that are freed unzeroed.
//
// The reader therefore reads a copy in which the content of every string is
// written over, byte for byte, with the letter x, as far as the reader takes
// that content as well-formed: a character in UTF-8, or an escape. The first
// sequence in a string that the reader refuses (a broken UTF-8 character or
// escape) is written over with one it refuses alike, as many bytes long, and
// a control character, which its words name, is kept. Every byte outside
// strings and the quotes stay as they are, so the reader stops at the same
// place, with the same line and column and in the same words, as on the
// original text, having read no byte of a string but a control character.
// What follows a refused sequence the reader never reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace corvantasql {

// The copy of sText, in memory zeroed when it goes.
plat::SecretText jsonTextForReader(std::string_view sText);

// Where the JSON reader stops on a text and in what words: taken whole, or
// the byte it stopped at, the token it last read and its message (with its
// "[json.exception...] " tag) less the "last read" excerpt of the text.
// Meant for a copy made by jsonTextForReader: on the original text the
// token would be part of it.
struct jsonReaderVerdict {
  bool bTaken = false;
  std::size_t nByte = 0;
  std::string sLastRead;
  std::string sMessage;
};
jsonReaderVerdict jsonReaderVerdictOn(std::string_view sText);

// The refusal of a text whose value the JSON reader takes whole although
// bytes follow it: the reader ends a text at a NUL byte outside a string.
inline constexpr std::string_view kJSONNulBeforeEndText = "json: syntax error: a NUL byte before the end of the text";

}  // namespace corvantasql
