/*
 * Turns exceptions into names and messages for logs. kind_name tries NamedError first, then fixed
 * names for some standard types, then the demangled dynamic type. The current_ functions rethrow
 * the exception being handled to look at it; with none being handled, that rethrow ends the
 * process.
 */
#include "platform/named_error.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace zolmar::platform {
namespace {

std::string demangled(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, so the result is released with free.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string full = (status == 0 && name) ? name.get() : type.name();
  // Drop namespaces and template arguments: "std::system_error" -> "system_error".
  if (auto lt = full.find('<'); lt != std::string::npos)
    full.erase(lt);
  // Template arguments had to go first, as they may contain colons too: a::B<c::D> becomes a::B,
  // then B.
  if (auto colon = full.rfind("::"); colon != std::string::npos)
    full.erase(0, colon + 2);
  return full;
}

}  // namespace

std::string kind_name(const std::exception& error) {
  if (const auto* named = dynamic_cast<const NamedError*>(&error)) {
    return std::string(named->kind());
  }
  if (dynamic_cast<const std::bad_alloc*>(&error))
    return "MemoryError";
  // Derived types such as std::filesystem::filesystem_error match here too.
  if (dynamic_cast<const std::system_error*>(&error))
    return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&error))
    return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error))
    return "IndexError";
  return demangled(typeid(error));
}

std::string current_kind_name() {
  try {
    throw;
  } catch (const std::exception& error) {
    return kind_name(error);
  } catch (...) {
    return "UnknownError";
  }
}

std::string current_message() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "";
  }
}

}  // namespace zolmar::platform
