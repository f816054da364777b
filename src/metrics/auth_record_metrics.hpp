#pragma once

#include <memory>
#include <string_view>

#include "common/answer_reason.hpp"
#include "common/answer_result.hpp"
#include "platform/metrics/registry.hpp"

namespace zolmar {

// The figures of the login records, for the whole process: the records made,
// by result and reason, and those a destination could not take, by
// destination ("file", "syslog"). Used on the loop thread only.
class AuthRecordMetrics {
 public:
  explicit AuthRecordMetrics(std::shared_ptr<platform::metrics::Registry> registry);

  // An instance of its own, scraped by nobody.
  static std::shared_ptr<AuthRecordMetrics> detached();

  void recorded(AnswerResult result, AnswerReason reason);
  // A destination exists: its drops show from the first scrape, at 0.
  void destination_added(std::string_view destination);
  void dropped(std::string_view destination);

 private:
  std::shared_ptr<platform::metrics::Registry> registry_;
  platform::metrics::Family<platform::metrics::Counter>& records_;
  platform::metrics::Family<platform::metrics::Counter>& dropped_;
};

}  // namespace zolmar
