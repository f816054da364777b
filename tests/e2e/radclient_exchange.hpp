#pragma once

// One Access-Request through radclient to a daemon a test started, and what
// radclient saw of the answer. Header-only.

#include <cstdint>
#include <string>

#include "e2e/maind_runner.hpp"
#include "platform/net/authority.hpp"

namespace zolmar::testing {

struct RadclientAnswer {
  std::string code;        // of the answer; "" when none came
  std::string attributes;  // as radclient prints them after the code
  std::string state;       // the State attribute ("0x..."), "" when there is none
  std::string transcript;  // everything radclient printed
};

// Where radclient sends, and the secret it signs with: by default the shared
// secret of the test configurations, to 127.0.0.1. An IPv6 `host` is sent
// to over IPv6. A Packet-Src-IP-Address among the attributes picks the
// source address (a loopback alias such as 127.0.0.2).
struct RadclientTarget {
  std::string host = "127.0.0.1";
  std::string secret = "testing123";
};

// `attributes` in radclient's input syntax, sent once to `target`'s `port`.
inline RadclientAnswer send_access_request(std::uint16_t port, const std::string& attributes,
                                           int timeout_seconds = 20,
                                           const RadclientTarget& target = {}) {
  const bool v6 = target.host.find(':') != std::string::npos;
  const auto result = run_program(
      {"radclient", "-x", v6 ? "-6" : "-4", "-r", "1", "-t", std::to_string(timeout_seconds),
       platform::net::authority_text(target.host, port), "auth", target.secret},
      {}, attributes);
  RadclientAnswer answer;
  answer.transcript = result.standard_output + result.standard_error;
  const std::string& out = result.standard_output;
  const auto received = out.find("Received ");
  if (received == std::string::npos)
    return answer;
  const auto code_start = received + std::string("Received ").size();
  const auto code_end = out.find(' ', code_start);
  answer.code = out.substr(code_start, code_end - code_start);
  answer.attributes = out.substr(code_end);
  const std::string label = "State = ";
  if (const auto at = answer.attributes.find(label); at != std::string::npos) {
    const auto start = at + label.size();
    answer.state =
        answer.attributes.substr(start, answer.attributes.find_first_of(" \r\n", start) - start);
  }
  return answer;
}

}  // namespace zolmar::testing
