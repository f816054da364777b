#pragma once

#include <string>
#include <string_view>

namespace zolmar {

// A message as it goes into one log line. Messages carry text from outside
// (user names, error texts, servers' answers): control characters are written
// as \n, \r, \t or \xNN, and every byte above 0x7f as \xNN unless the whole
// text is well-formed UTF-8, so a value can neither start a line of its own
// nor turn the file into binary data.
std::string one_line(std::string_view text);

}  // namespace zolmar
