/*
 * Converts text to a boolean by comparing the whole text, so " true" fails; the error quotes the
 * refused text.
 */
#include "common/simple_type_converter.hpp"

#include <string>

#include "common/exceptions.hpp"
#include "common/string_enum.hpp"

namespace zolmar {

bool str_to_bool(std::string_view value) {
  if (ascii_equals_ignore_case(value, "true"))
    return true;
  if (ascii_equals_ignore_case(value, "false"))
    return false;
  throw ValueError("Cannot convert \"" + std::string(value) + "\" to a boolean");
}

}  // namespace zolmar
