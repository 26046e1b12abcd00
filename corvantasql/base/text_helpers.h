// Small text and number helpers that the session, logon, value and
// certificate code share: fixed byte widths, decimal parsing, durations for
// TIMING lines, and object-identifier and hex-dump texts for certificate
// reports. They keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace corvantasql {

// --- Widths and padding ---------------------------------------------------

// The longest beginning of `s` that ends on a code-point boundary and holds
// at most `n` bytes. A byte that is not valid UTF-8 counts as a one-byte
// code point.
std::string_view limitWidthUTF8(std::string_view s, size_t n);

// The bytes followed by pad bytes up to `nMin`; longer input comes back
// unchanged, never cut.
plat::Bytes padByteSlice(plat::ByteView ab, size_t nMin, uint8_t byPad);

// Exactly `nWidth` bytes: `s` cut on a code-point boundary, then padded.
plat::Bytes fixedWidthBytes(std::string_view s, size_t nWidth, uint8_t byPad);

// --- Numbers ----------------------------------------------------------------

// Unsigned decimal numbers of a given width: only the digits 0-9, no sign,
// blanks or separators, not empty. A number too large for the width is an
// error that comes with the width's largest value; a malformed text is an
// error that comes with 0.
plat::Result<uint8_t> parse10Uint8(std::string_view s);
plat::Result<uint16_t> parse10Uint16(std::string_view s);
plat::Result<uint32_t> parse10Uint32(std::string_view s);

// Every run of digits in the text, in order, as unsigned 32-bit numbers
// (4294967295 for a run too large); a text without digits gives none.
std::vector<uint32_t> parseAllUint32(std::string_view s);

// Composes the first `uCount` numbers of parseAllUint32 into one number with
// `uDigits` decimal places each, in wrapping 32-bit arithmetic: the version
// text 17.20.03.19 with 2 digits and 3 numbers gives 172003, 17.20 gives
// 172000.
uint32_t composeParseAllUint32(std::string_view s, uint32_t uDigits, uint32_t uCount);

// The number of decimal digits of |x|; 0 has one digit.
size_t bigIntDigitCount(const mpz_class& x);

// --- Durations --------------------------------------------------------------

// The duration in milliseconds printed with "%.f ms": a whole number, ties
// going to the even neighbour; negative durations keep their sign.
std::string formatDuration(std::chrono::nanoseconds dur);

// formatDuration of the time passed since `start` on the monotonic clock.
std::string formatElapsed(plat::MonoTime start);
std::string formatElapsed(plat::MonoTime start, plat::MonoTime now);

// "reset" for no deadline (the zero time); "expired <elapsed> ago" once the
// deadline has passed; otherwise the time left as formatDuration writes it.
std::string formatTimeout(plat::MonoTime deadline);
std::string formatTimeout(plat::MonoTime deadline, plat::MonoTime now);

// --- Certificate texts ------------------------------------------------------

// The components in decimal joined by dots, preceded by the readable name
// and a blank when the process-wide OID table names the identifier.
std::string formatOID(std::span<const uint64_t> auComponents);
// The same for an identifier given in its dotted text.
std::string formatOID(std::string_view sDotted);

// `sNone` for a missing byte list; otherwise the hex dump of the bytes with
// white space trimmed from both ends and `sPrefix` at the start of every line
// after the first. A present but empty list gives an empty text.
std::string formatByteSliceAsHexDump(std::optional<plat::ByteView> ab, std::string_view sPrefix,
                                     std::string_view sNone);

}  // namespace corvantasql
