#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolmar::platform::text {

// What append_escaped writes as escapes besides the control characters.
struct Escaping {
  // The value is shown between single quotes: the quote and the backslash
  // are escaped too, so the reader can tell where it ends.
  bool single_quoted = false;
  // Octets above 0x7f stay as they are when the whole text is well-formed
  // UTF-8; false escapes every one of them (binary values).
  bool keep_utf8 = true;
};

// Appends `octet` as "\xNN" (lower-case digits).
void append_hex_escape(std::string& out, std::uint8_t octet);

// Appends text from outside (user names, servers' answers, attribute values)
// so that it cannot start a line of its own or turn a file into binary data:
// newline, carriage return and tab as \n, \r and \t, every other control
// character (and DEL) as \xNN, octets above 0x7f as the escaping says.
void append_escaped(std::string& out, std::string_view text, Escaping escaping = {});

// The text kept on one line: append_escaped with the default escaping. A text
// with nothing to escape comes back unchanged without being scanned twice.
std::string one_line(std::string_view text);

}  // namespace zolmar::platform::text
