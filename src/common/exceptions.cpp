/*
 * Puts an error's kind name before its message, with a colon between them.
 */
#include "common/exceptions.hpp"

namespace zolmar {

std::string ZolmarException::message_with_class_name() const {
  return std::string(kind()) + ": " + what();
}

}  // namespace zolmar
