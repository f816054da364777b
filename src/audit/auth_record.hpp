#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/answer_reason.hpp"
#include "common/answer_result.hpp"
#include "common/auth_method.hpp"
#include "common/server_mode.hpp"

namespace zolmar {

// What an administrator reads about one answered request: who asked, from
// where, what the answer was and why. Never a password, a code, a State, a
// secret or a token. Absent values are written as null.
struct AuthRecord {
  // When the answer was sent.
  std::chrono::system_clock::time_point time;
  // The server's number, 1-based in file order, and its mode.
  std::size_t server = 0;
  ServerMode mode = ServerMode::standard;
  // The RADIUS client's address, and its name when clients have names.
  std::string client;
  std::optional<std::string> client_name;
  // The User-Name as received.
  std::string user;
  // The value of CLIENT_IP_ATTR in the request.
  std::optional<std::string> end_user_ip;
  // The user's e-mail when a source or the service gave one.
  std::optional<std::string> email;
  AnswerResult result = AnswerResult::reject;
  AnswerReason reason = AnswerReason::internal_error;
  // The auth-source section that gave the first factor ("LDAP", "RADIUS_2").
  std::optional<std::string> source;
  std::optional<AuthMethod> method;
  // The service's transaction ID.
  std::optional<std::string> transaction;
  // From the request's arrival to its answer.
  std::int64_t duration_ms = 0;
};

// The record as one JSON object on one line (no newline at the end), keys in
// a fixed order. Texts from outside are escaped by JSON and otherwise kept;
// octets that are not UTF-8 become U+FFFD, so the line stays valid JSON.
std::string to_json_line(const AuthRecord& record);

}  // namespace zolmar
