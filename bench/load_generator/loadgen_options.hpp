#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zolmar::bench {

// A command line the generator cannot run with; the text says which option.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What one run of the load generator sends, where, and how fast.
struct LoadgenOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string secret = "testing123";
  // User-Name of request n: every "%d" replaced by user_offset + n % users.
  // Empty: the requests carry no User-Name.
  std::string user_pattern = "user%d";
  std::uint64_t users = 1000;
  std::uint64_t user_offset = 0;
  // User-Password, hidden with the secret; nullopt sends none.
  std::optional<std::string> password = "password";
  bool message_authenticator = true;

  // Stop after this many requests, or after this many seconds of sending;
  // at least one of them is set.
  std::uint64_t count = 0;
  double duration_s = 0;
  // Requests per second; 0 sends as fast as `outstanding` allows.
  double rate = 0;
  // Requests waiting for an answer at most (closed loop); 0: as many as the
  // identifiers of the source sockets allow.
  std::uint64_t outstanding = 0;
  // Source sockets, 256 identifiers each; raised to fit `outstanding`.
  unsigned sockets = 8;
  // A request without an answer after this long counts as lost.
  double timeout_s = 5;
  // After the last answer or loss, keep listening this long for duplicates.
  double linger_s = 0.3;
  // Replies are the request echoed back (a bare UDP echo): matched by their
  // authenticator field instead of a Response Authenticator.
  bool echo = false;
  // RADIUS over TLS instead of UDP: each source "socket" is one TLS
  // connection presenting this client certificate and key (PEM files) and
  // trusting this CA for the server; the secret becomes "radsec" unless
  // --secret is given after --tls.
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  // Printed first on the result line.
  std::string label = "loadgen";
};

// Reads the command line (without the program name). Throws UsageError.
LoadgenOptions parse_options(const std::vector<std::string>& args);

// The option summary printed by --help and after a usage error.
std::string usage_text();

// The user name of request number n.
std::string user_name(const LoadgenOptions& options, std::uint64_t n);

}  // namespace zolmar::bench
