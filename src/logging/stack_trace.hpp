#pragma once

#include <string>

namespace zolmar {

// True when the environment variable STACK_TRACE, lower-cased, is "true".
// Read anew at every call so it can be switched while running.
bool stack_trace_enabled();

// The text that follows an error line when stack traces are on:
//
//   Stack trace (most recent call first):
//     #0 <frame>
//     #1 <frame>
//     ...
//   <KindName>: <message>
//
// Frames are those of the caller of capture_stack_trace, as the C library's
// backtrace() sees them: "module(function+offset) [address]" with the
// function name demangled when the module exports it, otherwise
// "module(+offset) [address]" (resolve with addr2line -e module offset). The
// last line names the failure being handled, by its kind name and text, and
// is left out when no failure is being handled.
std::string capture_stack_trace();

}  // namespace zolmar
