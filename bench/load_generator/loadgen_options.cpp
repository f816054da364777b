/*
 * Reads the load generator's command line and makes the user names it sends. parse_options()
 * applies the arguments from left to right, so a later option overrides an earlier one, and then
 * checks the rules that involve the final values. Errors are thrown as UsageError with a text for
 * the user. user_name() relies on one of those checks, that the number of users is not 0.
 */
#include "load_generator/loadgen_options.hpp"

#include <charconv>
#include <cmath>

namespace zolmar::bench {

namespace {

// from_chars accepts neither a sign nor leading spaces for an unsigned value and reports overflow
// as an error. It stops at the first character that does not fit, so the end has to be compared to
// refuse text such as 12x.
std::uint64_t to_count(const std::string& option, const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw UsageError(option + " needs a whole number, not \"" + text + "\"");
  return value;
}

// Also used for --rate, which follows the same rules. `used` is the number of characters read, and
// 0 marks a failure: for 1.5s it is 3 of 4, so the text is refused. std::stod accepts inf and nan,
// which is why the value must be finite.
double to_seconds(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(value) || value < 0)
    throw UsageError(option + " needs a number of 0 or more, not \"" + text + "\"");
  return value;
}

}  // namespace

// The defaults in parentheses are written out by hand, so a changed default has to be changed here
// too.
std::string usage_text() {
  return "zolmar_loadgen --port N [options]   sends RADIUS Access-Requests, prints one line\n"
         "  --host A              server address (127.0.0.1)\n"
         "  --port N              server UDP port (required)\n"
         "  --secret S            shared secret (testing123)\n"
         "  --user PATTERN        User-Name, %d = user number (user%d); \"\" sends none\n"
         "  --users N             distinct user numbers, used in turn (1000)\n"
         "  --user-offset N       first user number (0)\n"
         "  --password P          User-Password (password)\n"
         "  --no-password         send no User-Password\n"
         "  --no-message-authenticator   send no Message-Authenticator (sent by default)\n"
         "  --count N             requests to send\n"
         "  --duration S          seconds to send for\n"
         "  --rate R              requests per second (0: as fast as answers come)\n"
         "  --outstanding N       requests waiting for an answer at most (0: all identifiers)\n"
         "  --sockets N           source sockets, 256 identifiers each (8)\n"
         "  --timeout S           seconds until an unanswered request counts as lost (5)\n"
         "  --linger S            seconds to listen for duplicates at the end (0.3)\n"
         "  --echo                the server echoes requests back (UDP echo ceiling)\n"
         "  --tls CA,CERT,KEY     RADIUS over TLS: one connection per socket, client certificate\n"
         "                        CERT/KEY, server checked against CA; secret radsec\n"
         "  --label TEXT          first field of the result line (loadgen)\n";
}

LoadgenOptions parse_options(const std::vector<std::string>& args) {
  LoadgenOptions options;
  bool port_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Moves i on to the value, so a branch must call it exactly once, and flags without a value
    // must not call it. The next argument is taken as it is, even if it starts with two dashes.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size())
        throw UsageError(option + " needs a value");
      return args[++i];
    };
    if (option == "--host") {
      options.host = value();
    } else if (option == "--port") {
      const auto port = to_count(option, value());
      // Checked before the cast to 16 bits, which would turn 65536 into 0.
      if (port == 0 || port > 65535)
        throw UsageError("--port must be 1..65535");
      options.port = static_cast<std::uint16_t>(port);
      port_given = true;
    } else if (option == "--secret") {
      options.secret = value();
    } else if (option == "--user") {
      options.user_pattern = value();
    } else if (option == "--users") {
      options.users = to_count(option, value());
    } else if (option == "--user-offset") {
      options.user_offset = to_count(option, value());
    } else if (option == "--password") {
      options.password = value();
    } else if (option == "--no-password") {
      options.password.reset();
    } else if (option == "--no-message-authenticator") {
      options.message_authenticator = false;
    } else if (option == "--count") {
      options.count = to_count(option, value());
    } else if (option == "--duration") {
      options.duration_s = to_seconds(option, value());
    } else if (option == "--rate") {
      options.rate = to_seconds(option, value());
    } else if (option == "--outstanding") {
      options.outstanding = to_count(option, value());
    } else if (option == "--sockets") {
      const auto sockets = to_count(option, value());
      if (sockets == 0 || sockets > 4096)
        throw UsageError("--sockets must be 1..4096");
      options.sockets = static_cast<unsigned>(sockets);
    } else if (option == "--timeout") {
      options.timeout_s = to_seconds(option, value());
    } else if (option == "--linger") {
      options.linger_s = to_seconds(option, value());
    } else if (option == "--echo") {
      options.echo = true;
    } else if (option == "--tls") {
      const std::string& files = value();
      const auto first = files.find(',');
      // A missing first comma carries npos over, so one test covers both. For
      // ca.pem,cert.pem,key.pem the commas are at 6 and 15. Any further comma stays in the key
      // file's name.
      const auto second = first == std::string::npos ? first : files.find(',', first + 1);
      if (second == std::string::npos)
        throw UsageError("--tls takes CA,CERT,KEY");
      options.tls_ca_file = files.substr(0, first);
      options.tls_cert_file = files.substr(first + 1, second - first - 1);
      options.tls_key_file = files.substr(second + 1);
      // Replaces a secret given earlier on the command line; a --secret after --tls still takes
      // effect.
      options.secret = "radsec";
    } else if (option == "--label") {
      options.label = value();
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  if (!port_given)
    throw UsageError("--port is required");
  // Without either limit, run() would never stop sending.
  if (options.count == 0 && options.duration_s <= 0)
    throw UsageError("give --count or --duration");
  if (options.users == 0)
    throw UsageError("--users must be at least 1");
  // With a timeout of 0, requests would count as lost as soon as they were sent.
  if (options.timeout_s <= 0)
    throw UsageError("--timeout must be above 0");
  if (options.password && options.password->size() > 128)
    throw UsageError("--password holds at most 128 octets");
  // Enough sockets that every outstanding request has an identifier of its own.
  const std::uint64_t needed = (options.outstanding + 255) / 256;
  if (needed > 4096)
    throw UsageError("--outstanding is limited to 4096 * 256");
  // Sockets are added when needed, never taken away. An --outstanding of 300 needs 2, so the
  // default 8 stay; 3000 needs (3000 + 255) / 256 = 12, which raises 8 to 12.
  if (needed > options.sockets)
    options.sockets = static_cast<unsigned>(needed);
  return options;
}

// Numbers repeat after options.users names. With 1000 users and an offset of 5000, n = 1001 gives
// 5000 + 1 = 5001, and user%d becomes user5001. Each %d in the pattern is replaced, a pattern
// without one gives the same name every time, and other characters, including a lone % at the end,
// are copied.
std::string user_name(const LoadgenOptions& options, std::uint64_t n) {
  const std::string number = std::to_string(options.user_offset + n % options.users);
  std::string name;
  name.reserve(options.user_pattern.size() + number.size());
  for (std::size_t i = 0; i < options.user_pattern.size(); ++i) {
    if (options.user_pattern.compare(i, 2, "%d") == 0) {
      name += number;
      ++i;
    } else {
      name += options.user_pattern[i];
    }
  }
  return name;
}

}  // namespace zolmar::bench
