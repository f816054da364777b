/*
 * Renders values, HELP text and label sets for the exposition format, and checks names against its
 * character rules. format_labels escapes label values but writes label names as given, so those
 * must be valid beforehand.
 */
#include "platform/metrics/text_format.hpp"

#include <charconv>
#include <cmath>

namespace zolmar::platform::metrics {

namespace {

// A digit is refused only in first place: a1 passes, 1a does not. The explicit ranges keep the
// answer independent of the locale.
bool is_name_char(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (letter || (colon && c == ':'))
    return true;
  return !first && c >= '0' && c <= '9';
}

bool is_name(std::string_view name, bool colon) {
  if (name.empty())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i], i == 0, colon))
      return false;
  }
  return true;
}

}  // namespace

std::string format_value(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // The shortest form of a double needs at most 24 characters, so the buffer is large enough.
  // to_chars adds no terminator, hence the string is built from both ends.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

std::string escape_help(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // A single pass, so backslashes added here are not escaped again.
  for (char c : text) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string escape_label_value(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string format_labels(const std::vector<std::pair<std::string, std::string>>& labels) {
  if (labels.empty())
    return {};
  std::string text = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0)
      text += ',';
    text += labels[i].first + "=\"" + escape_label_value(labels[i].second) + '"';
  }
  return text + '}';
}

bool is_metric_name(std::string_view name) {
  return is_name(name, true);
}

bool is_label_name(std::string_view name) {
  // substr stops at the end, so a one-letter name is fine here.
  return is_name(name, false) && name.substr(0, 2) != "__";
}

}  // namespace zolmar::platform::metrics
