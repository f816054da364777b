#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zolmar {

enum class CheckOutcome { ok, fail, warn };

// One line of `maind check`: what was probed, how it went, how long it took
// and, unless it passed, why.
struct CheckLine {
  CheckOutcome outcome = CheckOutcome::ok;
  // "LDAP source LDAP (starttls 127.0.0.1:389)", "listener Server 1 ...".
  std::string subject;
  // Not shown for WARN lines, which probe nothing.
  std::chrono::milliseconds took{0};
  // Empty for OK; a sentence an administrator can act on otherwise.
  std::string reason;
};

// The lines of one check, in the order they were probed, and the exit status
// they make.
class CheckReport {
 public:
  void add(CheckLine line) { lines_.push_back(std::move(line)); }
  const std::vector<CheckLine>& lines() const { return lines_; }

  // 0 when no line is FAIL: warnings do not change it.
  int exit_status() const;

  // "OK    subject (12 ms)", "FAIL  subject (3001 ms): reason",
  // "WARN  subject: reason". A peer's text may end up in the reason, so every
  // control character (a line break among them) becomes a space: one probe
  // is always one line.
  static std::string format(const CheckLine& line);
  // Every line, each ending in a newline.
  std::string text() const;

 private:
  std::vector<CheckLine> lines_;
};

}  // namespace zolmar
