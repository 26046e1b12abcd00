// The shared library's load-time start-up: the process-wide tables are
// built as soon as a host loads the library, before any exported call.
