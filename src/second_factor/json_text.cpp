#include "second_factor/json_text.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"

namespace zolmar {
namespace {

void append_u_escape(std::string& out, uint32_t unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
  out += buffer;
}

// Escapes a text for the body: JSON's own escapes, then \u for the rest.
void append_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto decoded = platform::text::next_code_point(text, i);
    if (!decoded)
      throw std::invalid_argument("text is not valid UTF-8");
    uint32_t point = *decoded;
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

// The two renderings share the walk over objects and lists; they differ in
// how a text is quoted and escaped and in how deep they go.
struct Rendering {
  char quote;
  // Whether a text that is the whole value is quoted too (nested texts
  // always are).
  bool quote_whole_text;
  void (*append_text)(std::string& out, std::string_view text, bool quoted);
  // Objects and lists nested deeper are written as "...".
  std::size_t max_depth;
};

void append_body_text(std::string& out, std::string_view text, bool /*quoted*/) {
  append_escaped(out, text);
}

constexpr Rendering BODY{'"', true, append_body_text, std::numeric_limits<std::size_t>::max()};
constexpr Rendering RESULT{'\'', false, append_readable, RESULT_TEXT_MAX_DEPTH};

void append_value(std::string& out, const nlohmann::ordered_json& value, const Rendering& how,
                  std::size_t depth) {
  if (depth > how.max_depth && (value.is_object() || value.is_array())) {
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
        out += how.quote;
        how.append_text(out, name, true);
        out += how.quote;
        out += ": ";
        append_value(out, member, how, depth + 1);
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
        append_value(out, element, how, depth + 1);
      }
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::string: {
      const bool quoted = depth > 1 || how.quote_whole_text;
      if (quoted)
        out += how.quote;
      how.append_text(out, value.get_ref<const std::string&>(), quoted);
      if (quoted)
        out += how.quote;
      return;
    }
    default:
      // null, booleans and numbers: their JSON words and digits are ASCII.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string to_body_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, BODY, 1);
  return out;
}

std::string result_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, RESULT, 1);
  return out;
}

}  // namespace zolmar
