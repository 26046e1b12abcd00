// A number for each thread of the process, for log lines.
#pragma once

#include <cstdint>

namespace plat {

// The calling thread's number: taken from a process-wide counter (from 1)
// the first time the thread asks, kept for the thread's life and never
// given to another thread, also after this one has ended.
uint64_t threadNumber();

}  // namespace plat
