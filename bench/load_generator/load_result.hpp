#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolmar::bench {

// The figures of one run. Times are seconds since the first request was sent.
struct LoadResult {
  std::uint64_t sent = 0;
  std::uint64_t accept = 0;
  std::uint64_t reject = 0;
  std::uint64_t challenge = 0;
  // Answers of any other code (an echoed Access-Request counts here).
  std::uint64_t other = 0;
  // No answer within the time limit.
  std::uint64_t lost = 0;
  // A second answer to a request already answered.
  std::uint64_t duplicate = 0;
  // An answer to a request already counted as lost.
  std::uint64_t late = 0;
  // Datagrams that answer no request of ours (bad Response Authenticator,
  // too short, unknown identifier).
  std::uint64_t invalid = 0;
  // sendto failures other than a full socket buffer (which is retried).
  std::uint64_t send_errors = 0;

  double last_send_s = 0;
  double last_answer_s = 0;
  double last_accept_s = 0;
  // Fewest answers in one whole second while requests were being sent;
  // negative when sending lasted less than a second.
  std::int64_t min_answers_per_second = -1;
  // CPU time of the generator itself (user + system).
  double generator_cpu_s = 0;
  // Latency of every answer, in microseconds.
  std::vector<std::uint32_t> latencies_us;

  std::uint64_t answered() const { return accept + reject + challenge + other; }
};

// One line of key=value pairs, the label first.
std::string format_result(const std::string& label, LoadResult result);

}  // namespace zolmar::bench
