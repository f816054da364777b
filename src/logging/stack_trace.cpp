/*
 * Turns the current call stack, and the exception being handled if there is one, into text for the
 * log. The capture does not look at the STACK_TRACE switch itself, so the caller asks
 * stack_trace_enabled first.
 */
#include "logging/stack_trace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "platform/named_error.hpp"

namespace zolmar {
namespace {

constexpr int MAX_FRAMES = 64;

// "module(_ZN3foo3barEv+0x1c) [0x...]" -> "module(foo::bar()+0x1c) [0x...]"
std::string readable_frame(std::string_view frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // A frame such as "a(+0x1c)" has its bracket at 1 and its plus at 2, so there is no name between
  // them to demangle.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  // With a null buffer the demangler allocates the result with malloc, hence free. A plain C name
  // such as main gives a non-zero status, and the frame stays as it was.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name)
    return std::string(frame);
  std::string readable(frame.substr(0, open + 1));
  readable += name.get();
  readable += frame.substr(plus);
  return readable;
}

}  // namespace

bool stack_trace_enabled() {
  const char* value = std::getenv("STACK_TRACE");
  if (value == nullptr)
    return false;
  const std::string_view text(value);
  constexpr std::string_view TRUE_TEXT = "true";
  if (text.size() != TRUE_TEXT.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != TRUE_TEXT[i])
      return false;
  }
  return true;
}

// Inlining would merge this function into its caller, and skipping frame 0 would then drop the
// caller's frame.
__attribute__((noinline)) std::string capture_stack_trace() {
  void* addresses[MAX_FRAMES];
  const int count = ::backtrace(addresses, MAX_FRAMES);
  // The pointers and their strings are one malloc block, so a single free releases both. The
  // result is null when memory runs out, and the raw addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count),
                                                       &std::free);
  std::string trace = "Stack trace (most recent call first):";
  // Frame 0 is this function itself.
  for (int i = 1; i < count; ++i) {
    trace += "\n  #";
    trace += std::to_string(i - 1);
    trace += ' ';
    if (symbols) {
      trace += readable_frame(symbols.get()[i]);
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "[%p]", addresses[i]);
      trace += address;
    }
  }
  if (std::current_exception()) {
    trace += '\n';
    trace += platform::current_kind_name();
    trace += ": ";
    trace += platform::current_message();
  }
  return trace;
}

}  // namespace zolmar
