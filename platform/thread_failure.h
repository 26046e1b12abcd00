// What a thread the library starts does with an exception that reaches the
// top of its body: it becomes an error for whoever waits on the thread,
// and the host's process goes on (left to itself it would end the process
// through std::terminate).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace plat {

// The error for the exception being handled (called in a catch block):
// "<sWhere>: out of memory" for std::bad_alloc, "<sWhere>: <what()>" for
// another std::exception, "<sWhere>: an exception of unknown type"
// otherwise, sWhere and what() escaped as values. Never throws: when even that text cannot be had, an error made
// beforehand ("out of memory", made as the library loads), the same each
// time.
Error errorOfCurrentException(std::string_view sWhere) noexcept;

// Makes the error errorOfCurrentException() falls back on, once a
// process, should the load not have made it. Called on the starting thread
// before a thread starts, where a std::bad_alloc is the caller's to handle.
void reserveThreadFailure();

// ---- Test hook ----
// Where a thread's body runs the hook: on entry, and once it holds what it
// must give back (a dialled socket, an accepted connection, a look-up's
// result); launch runs on the starting thread just before the thread is
// made, where making it can fail (out of memory, no thread to be had).
enum class threadPoint { start, midway, launch };
// Called, when set, at each point of the bodies of the library's threads,
// with the thread's name ("connect attempt", "browser listener",
// "resolver", "side by side", "load session", "block reader",
// "batch composer"): a test
// throws from it, which no real fault does at will.
// Never set by the library; one atomic load a point.
using threadPointHook = void (*)(std::string_view sThread, threadPoint point);
void setThreadPointHook(threadPointHook fn);
void runThreadPointHook(std::string_view sThread, threadPoint point);

}  // namespace plat
