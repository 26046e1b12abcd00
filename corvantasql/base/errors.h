// The driver's error texts: a message, the stack of the code that raised it,
// and the texts of the errors it wraps or follows. An error's code and kind
// are fields set where it is made (platform/error.h), never read back out
// of its text: the text holds values from outside (the host's version, the
// database's messages) that may look like a code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"

namespace plat {
struct StackFrame;
}

namespace corvantasql {

using plat::Error;

// The message (its values escaped by plat::Messagef), then one "\n at <function> <file>:<line>" line per frame of
// the calling thread's stack (innermost first, the first frame being the
// caller of this builder, at most 64), then "\nCaused by " and the cause's
// text when that text is not empty. The builder is formatStackTrace with
// this function behind it; neither shows in the stack lines. An error made
// by formatError therefore begins its stack with formatErrorMessage (the
// body of formatError), followed by a maker if one was used, then the code
// that raised the error.
plat::ErrorText formatStackTraceMessage(const Error& cause, plat::ErrorText message);

template <typename... Args>
plat::ErrorText formatStackTrace(const Error& cause, plat::Literal format, const Args&... args) {
  return formatStackTraceMessage(cause, plat::Messagef(format, args...));
}

// An error with the layout of formatStackTrace; it wraps the cause.
Error formatErrorMessage(const Error& cause, plat::ErrorText message);

template <typename... Args>
Error formatError(const Error& cause, plat::Literal format, const Args&... args) {
  return formatErrorMessage(cause, plat::Messagef(format, args...));
}

// The kinds of the driver's errors that code decides on (platform/error.h).
// A cut that a close of a connection handle made itself: a reply it cut
// short, or a session it broke for good to end it.
extern const plat::ErrorKind kCutByClose;
// The Corvanta Database's own refusal of a request: the error or failure
// parcel it answered with.
extern const plat::ErrorKind kDatabaseRefusal;
// A request that went out and whose reply was lost: the database may have
// carried it out or not.
extern const plat::ErrorKind kOutcomeUnknown;
// What a Bulkfill load left on its table for the host to act on: the load
// left open, holding the table, or rows that an abort's END LOADING kept
// and its DELETE never removed. Of all a close meets, the one thing it
// must say when it can say one thing only.
extern const plat::ErrorKind kLoadLeftOpen;
extern const plat::ErrorKind kLoadRowsKept;

// Whether the error tells, among whatever else, of what a load left on
// its table (kLoadLeftOpen, kLoadRowsKept). Allocates nothing.
bool tellsOfLoadLeft(const Error& err) noexcept;
// Of two errors that cannot both be told (no memory to join them): the one
// that tells of what a load left on its table, else the first present.
const Error& keptOfTwo(const Error& first, const Error& second) noexcept;

// Both present: first, "\nFollowed by ", second. One present: that one
// unchanged. None: none.
Error chainError(const Error& first, const Error& second);
// As chainError, joined by a bare newline.
Error chainErrorsPlain(const Error& first, const Error& second);
// "Error i of n: text" entries separated by newlines, with the code of the
// first of them that has one.
Error enumerateErrors(const std::vector<Error>& aErrors);

// The modules of the calling thread's stack from its caller on, outermost
// first, each once, joined by the separator.
std::string simpleStack(std::string_view sSeparator);
// The same for given frames (innermost first).
std::string simpleStackOf(std::span<const plat::StackFrame> aFrames, std::string_view sSeparator);

}  // namespace corvantasql
