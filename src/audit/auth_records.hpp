#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audit/auth_record.hpp"
#include "common/answer_result.hpp"
#include "metrics/auth_record_metrics.hpp"

namespace zolmar {

// Where login records go (the records file, syslog). A destination takes the
// record's finished line and must neither block the loop nor throw: what it
// cannot hold it drops and counts under its own name.
class AuthRecordDestination {
 public:
  virtual ~AuthRecordDestination() = default;
  // `line` is the record's JSON object, without a newline; `result` lets a
  // destination grade it (syslog's severity).
  virtual void write(AnswerResult result, const std::string& line) = 0;
  // Opens its file anew after a rotation tool moved it; nothing by default.
  virtual void reopen() {}
};

// Makes each record's line once, counts the record and hands the line to
// every destination. Made only when at least one destination is configured,
// so that with none a login costs nothing here. Used on the loop thread.
class AuthRecords {
 public:
  explicit AuthRecords(std::shared_ptr<AuthRecordMetrics> metrics);

  void add_destination(std::shared_ptr<AuthRecordDestination> destination);
  void write(const AuthRecord& record);
  void reopen();

 private:
  std::shared_ptr<AuthRecordMetrics> metrics_;
  std::vector<std::shared_ptr<AuthRecordDestination>> destinations_;
};

}  // namespace zolmar
