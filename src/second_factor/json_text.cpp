#include "second_factor/json_text.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "platform/text/escape.hpp"

namespace zolmar {
namespace {

void append_u_escape(std::string& out, uint32_t unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
  out += buffer;
}

// Decodes one UTF-8 sequence starting at text[i]; advances i past it.
uint32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t point = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, point = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, point = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, point = lead & 0x07, minimum = 0x10000;
  } else {
    throw std::invalid_argument("text is not valid UTF-8");
  }
  if (i + length > text.size())
    throw std::invalid_argument("text is not valid UTF-8");
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80)
      throw std::invalid_argument("text is not valid UTF-8");
    point = (point << 6) | (byte(i + k) & 0x3f);
  }
  // Overlong forms, UTF-16 surrogates and points past U+10FFFF are not UTF-8.
  if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
    throw std::invalid_argument("text is not valid UTF-8");
  }
  i += length;
  return point;
}

// Escapes a text for the body: JSON's own escapes, then \u for the rest.
void append_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t point = next_code_point(text, i);
    switch (point) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (point < 0x20) {
      append_u_escape(out, point);
    } else if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x10000) {
      append_u_escape(out, point);
    } else {
      point -= 0x10000;
      append_u_escape(out, 0xd800 + (point >> 10));
      append_u_escape(out, 0xdc00 + (point & 0x3ff));
    }
  }
}

void append_body(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first)
          out += ", ";
        first = false;
        out += '"';
        append_escaped(out, name);
        out += "\": ";
        append_body(out, member);
      }
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first)
          out += ", ";
        first = false;
        append_body(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      out += '"';
      append_escaped(out, value.get_ref<const std::string&>());
      out += '"';
      return;
    default:
      // null, booleans and numbers: their JSON words and digits are ASCII.
      out += value.dump();
      return;
  }
}

// Texts in messages: kept as they are except control characters and, inside
// single quotes, the quote and the backslash.
void append_readable(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      platform::text::append_hex_escape(out, byte);
    } else if (quoted && (c == '\'' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

void append_result(std::string& out, const nlohmann::ordered_json& value, bool nested,
                   std::size_t depth) {
  if (depth > RESULT_TEXT_MAX_DEPTH && (value.type() == nlohmann::ordered_json::value_t::object ||
                                        value.type() == nlohmann::ordered_json::value_t::array)) {
    out += "...";
    return;
  }
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first)
          out += ", ";
        first = false;
        out += '\'';
        append_readable(out, name, true);
        out += "': ";
        append_result(out, member, true, depth + 1);
      }
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first)
          out += ", ";
        first = false;
        append_result(out, element, true, depth + 1);
      }
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      if (nested)
        out += '\'';
      append_readable(out, value.get_ref<const std::string&>(), nested);
      if (nested)
        out += '\'';
      return;
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string to_body_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_body(out, value);
  return out;
}

std::string result_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_result(out, value, false, 1);
  return out;
}

}  // namespace zolmar
