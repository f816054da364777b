/*
 * Turns the figures of a run into one line of text. format_result() sorts its own copy of the
 * latencies first, because the percentiles and the maximum are read from it by position.
 */
#include "load_generator/load_result.hpp"

#include <algorithm>
#include <cstdio>

namespace zolmar::bench {

namespace {

// The latency at fraction q of the sorted list, in milliseconds.
double percentile_ms(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty())
    return 0;
  // Adding 0.5 rounds to the nearest position. With 100 values, q = 0.50 gives 50.0 and so index
  // 50, and q = 0.99 gives 98.51 and so index 98.
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)] / 1000.0;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

std::string format_result(const std::string& label, LoadResult result) {
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  const double span = result.last_answer_s;
  // The rate is taken up to the last answer, so time spent waiting for lost requests or lingering
  // after it does not lower it. Without answers it is 0.
  const double rate = span > 0 ? static_cast<double>(result.answered()) / span : 0;
  std::string line = "label=" + label;
  auto add = [&line](const char* key, const std::string& value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  };
  add("sent", std::to_string(result.sent));
  add("answered", std::to_string(result.answered()));
  add("accept", std::to_string(result.accept));
  add("reject", std::to_string(result.reject));
  add("challenge", std::to_string(result.challenge));
  add("other", std::to_string(result.other));
  add("lost", std::to_string(result.lost));
  add("duplicate", std::to_string(result.duplicate));
  add("late", std::to_string(result.late));
  add("invalid", std::to_string(result.invalid));
  add("send_errors", std::to_string(result.send_errors));
  add("rate", fixed(rate, 1));
  add("p50_ms", fixed(percentile_ms(result.latencies_us, 0.50), 3));
  add("p99_ms", fixed(percentile_ms(result.latencies_us, 0.99), 3));
  // The list is sorted, so its last element is the maximum.
  add("max_ms", fixed(result.latencies_us.empty() ? 0 : result.latencies_us.back() / 1000.0, 3));
  add("last_send_s", fixed(result.last_send_s, 3));
  add("last_answer_s", fixed(result.last_answer_s, 3));
  add("last_accept_s", fixed(result.last_accept_s, 3));
  add("min_answers_per_s", std::to_string(result.min_answers_per_second));
  add("gen_cpu_s", fixed(result.generator_cpu_s, 3));
  return line;
}

}  // namespace zolmar::bench
