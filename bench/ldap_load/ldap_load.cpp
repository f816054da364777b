// zolmar_ldapload: the LDAP work of one login done directly against a
// directory server, as fast as it answers, for comparison with full logins
// through the proxy. Each login opens a new connection, binds as the service
// account, searches the user by name (the filter the proxy's LDAP source
// uses), binds as the entry found with the user's password, and unbinds;
// `--concurrency` logins run at once. Prints one key=value line like
// zolmar_loadgen (accept: the user's bind succeeded, reject: it did not,
// lost: a connection or protocol failure).
//
//   zolmar_ldapload --port N --base DN --bind-dn DN --bind-password P
//                   [--host 127.0.0.1] [--user user%d] [--users 1000]
//                   [--password P] [--attribute uid] [--concurrency 16]
//                   [--duration 10] [--label ldap]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "load_generator/load_result.hpp"
#include "load_generator/loadgen_options.hpp"
#include "platform/ldap/ldap_connection.hpp"
#include "platform/ldap/ldap_filter.hpp"

namespace {

namespace ldap = zolmar::platform::ldap;
using Clock = std::chrono::steady_clock;
using zolmar::bench::LoadResult;
using zolmar::bench::UsageError;

// The fields with initialisers belong to optional flags. base_dn and bind_dn start empty, and
// parse() sets the port to 0, so that it can tell afterwards when a required flag was left out.
struct Options {
  ldap::LdapConnectionOptions connection;
  std::string base_dn;
  std::string bind_dn;
  std::string bind_password;
  // Reuses the generator's user name pattern (%d = user number).
  zolmar::bench::LoadgenOptions users;
  std::string attribute = "uid";
  unsigned concurrency = 16;
  double duration_s = 10;
  std::string label = "ldap";
};

Options parse(const std::vector<std::string>& args) {
  Options options;
  options.connection.host = "127.0.0.1";
  options.connection.port = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Each option takes a value, so arguments are consumed in pairs, and an option name at the
    // very end is an error.
    if (i + 1 >= args.size())
      throw UsageError(option + " needs a value");
    const std::string& value = args[++i];
    try {
      if (option == "--host")
        options.connection.host = value;
      else if (option == "--port")
        options.connection.port = static_cast<std::uint16_t>(std::stoul(value));
      else if (option == "--base")
        options.base_dn = value;
      else if (option == "--bind-dn")
        options.bind_dn = value;
      else if (option == "--bind-password")
        options.bind_password = value;
      else if (option == "--user")
        options.users.user_pattern = value;
      else if (option == "--users")
        options.users.users = std::stoull(value);
      else if (option == "--password")
        options.users.password = value;
      else if (option == "--attribute")
        options.attribute = value;
      else if (option == "--concurrency")
        options.concurrency = static_cast<unsigned>(std::stoul(value));
      else if (option == "--duration")
        options.duration_s = std::stod(value);
      else if (option == "--label")
        options.label = value;
      else
        throw UsageError("unknown option " + option);
    } catch (const std::logic_error& error) {
      // std::stoul, std::stoull and std::stod report bad or out-of-range text as kinds of
      // std::logic_error, which become a usage message naming the option. The unknown-option error
      // thrown in the same block already has its own text and is passed on unchanged.
      if (dynamic_cast<const UsageError*>(&error))
        throw;
      throw UsageError(option + ": bad value \"" + value + "\"");
    }
  }
  if (options.connection.port == 0 || options.base_dn.empty() || options.bind_dn.empty())
    throw UsageError("--port, --base and --bind-dn are required");
  // user_name() divides by the number of users, and with no workers io_.run() would return at once
  // with nothing measured.
  if (options.users.users == 0 || options.concurrency == 0 || options.duration_s <= 0)
    throw UsageError("--users, --concurrency and --duration must be above 0");
  return options;
}

// Runs the logins as coroutines on one io_context driven by the thread that calls run(). Workers
// switch only at a co_await, so next_user_ and result_ need no lock. The object must outlive the
// workers, which use its members; run() ensures this by returning only when they have ended. It is
// meant to be run once: io_ is left stopped and result_ is not reset.
class LdapLoad {
 public:
  explicit LdapLoad(Options options) : options_(std::move(options)) {}

  LoadResult run() {
    start_ = Clock::now();
    deadline_ = start_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options_.duration_s));
    // The workers make progress only inside io_.run(), which returns once the last of them has
    // finished.
    for (unsigned i = 0; i < options_.concurrency; ++i)
      boost::asio::co_spawn(io_, worker(), boost::asio::detached);
    io_.run();
    return result_;
  }

 private:
  boost::asio::awaitable<void> worker() {
    // The deadline is checked between logins only. One that is under way is completed and counted,
    // so a run can last somewhat longer than --duration.
    while (Clock::now() < deadline_) {
      // The counter is shared, so workers take successive users. With 16 workers and the pattern
      // user%d, the first logins are user0 to user15, and after --users logins the numbers start
      // again.
      const std::string name = zolmar::bench::user_name(options_.users, next_user_++);
      const auto started = Clock::now();
      ++result_.sent;
      try {
        // The latency covers the whole login, from connecting to unbinding. Accepted and rejected
        // logins both record one; a login that throws records none.
        const bool accepted = co_await login(name);
        const auto now = Clock::now();
        result_.latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()));
        result_.last_answer_s = std::chrono::duration<double>(now - start_).count();
        if (accepted) {
          ++result_.accept;
          result_.last_accept_s = result_.last_answer_s;
        } else {
          ++result_.reject;
        }
      } catch (const std::exception& error) {
        // Just the first failure is printed, so a server that is down does not flood the terminal.
        // The worker goes on with the next user.
        if (result_.lost++ == 0)
          std::cerr << "zolmar_ldapload: " << error.what() << "\n";
      }
    }
  }

  // Returns whether the user's bind succeeded; an exception leaves through worker(), which counts
  // the login as lost. `name` is a reference held across suspensions, which works because worker()
  // keeps the string in its own frame until the login is done.
  boost::asio::awaitable<bool> login(const std::string& name) {
    auto connection =
        co_await ldap::LdapConnection::connect(io_.get_executor(), options_.connection);
    co_await connection.simple_bind(options_.bind_dn, options_.bind_password);
    ldap::SearchRequest request;
    request.base_dn = options_.base_dn;
    // Two entries are enough to tell a unique match from an ambiguous one.
    request.size_limit = 2;
    // The name goes in as the value of an equality filter and not through parse_filter(), so a
    // character such as * or ( in it is not read as filter syntax.
    request.filter = ldap::Filter::all_of(
        {ldap::parse_filter("(|(&(objectClass=user)(objectCategory=person))"
                            "(objectClass=inetOrgPerson)(objectClass=organizationalPerson))"),
         ldap::Filter::equality(options_.attribute, name)});
    request.attributes = {options_.attribute, "mail"};
    const auto found = co_await connection.search(std::move(request));
    bool accepted = false;
    // No entry, or more than one, counts as a reject without a second bind, since there is no
    // single DN to bind as.
    if (found.entries.size() == 1) {
      const auto answer =
          co_await connection.bind(found.entries.front().dn, options_.users.password.value_or(""));
      accepted = answer.ok();
    }
    // An exception here discards `accepted`, and the login is counted as lost.
    co_await connection.unbind();
    co_return accepted;
  }

  Options options_;
  boost::asio::io_context io_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::uint64_t next_user_ = 0;
  LoadResult result_;
};

// User plus system time of the whole process since it started. For example, 1 s 500000 us of user
// time and 0 s 250000 us of system time give 1 + 0.75 = 1.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Exits with 0 after a finished run, even when logins were lost, with 2 for a bad command line and
// with 1 for other exceptions. The UsageError handler has to stay ahead of the general one to keep
// the two codes apart.
int main(int argc, char** argv) {
  try {
    Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    // Copied out first, because `options` is moved into the load on the next line.
    const std::string label = options.label;
    LdapLoad load(std::move(options));
    LoadResult result = load.run();
    result.generator_cpu_s = cpu_seconds();
    std::cout << zolmar::bench::format_result(label, std::move(result)) << std::endl;
    return 0;
  } catch (const UsageError& error) {
    std::cerr << "zolmar_ldapload: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "zolmar_ldapload: " << error.what() << "\n";
    return 1;
  }
}
