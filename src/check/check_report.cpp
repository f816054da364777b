/*
 * Turns the collected check lines into printable text and a process exit status, with `format`
 * laying out one line and `text` joining them in the order they were added.
 */
#include "check/check_report.hpp"

#include <algorithm>

namespace zolmar {

namespace {

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, fall below 0x20 and be
// blanked.
std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, ' ');
  return text;
}

// Labels are padded to six characters so that the subjects line up.
const char* label(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::ok:
      return "OK    ";
    case CheckOutcome::fail:
      return "FAIL  ";
    case CheckOutcome::warn:
      break;
  }
  return "WARN  ";
}

}  // namespace

int CheckReport::exit_status() const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [](const CheckLine& line) { return line.outcome == CheckOutcome::fail; })
             ? 1
             : 0;
}

std::string CheckReport::format(const CheckLine& line) {
  std::string text = label(line.outcome) + one_line(line.subject);
  if (line.outcome != CheckOutcome::warn)
    text += " (" + std::to_string(line.took.count()) + " ms)";
  if (!line.reason.empty())
    text += ": " + one_line(line.reason);
  return text;
}

std::string CheckReport::text() const {
  std::string text;
  for (const CheckLine& line : lines_)
    text += format(line) + "\n";
  return text;
}

}  // namespace zolmar
