#include "process/check_command.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/check_report.hpp"
#include "check/clients_summary.hpp"
#include "check/configuration_probes.hpp"
#include "config/json_file_reader.hpp"
#include "logging/logger.hpp"
#include "platform/named_error.hpp"
#include "process/configuration_files.hpp"
#include "process/run_as_user.hpp"

namespace zolmar {

namespace {

// The user the daemon ends up as: RUN_AS_USER must exist, and neither it nor
// a daemon started by this user without it should be root.
std::optional<CheckLine> run_as_line(const ProxyConfig& proxy) {
  const auto began = std::chrono::steady_clock::now();
  if (proxy.run_as_user.empty()) {
    if (::geteuid() != 0)
      return std::nullopt;
    return CheckLine{CheckOutcome::warn,
                     "configuration",
                     {},
                     "The daemon would run as root. Set RUN_AS_USER to the user it should switch "
                     "to once its ports, log and certificates are open."};
  }
  CheckLine line;
  line.subject = "RUN_AS_USER " + proxy.run_as_user;
  try {
    if (RunAsUser::look_up(proxy.run_as_user).uid == 0) {
      line.outcome = CheckOutcome::warn;
      line.reason = "the daemon would keep running as root; name an unprivileged user.";
    }
  } catch (const PrivilegeError& error) {
    line.outcome = CheckOutcome::fail;
    line.reason = error.what();
  }
  line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  return line;
}

// The check's log: the warnings the probed code writes (a stray file in the
// CA directory, say) become WARN lines of the probe that wrote them; nothing
// else is written anywhere.
class CheckLog {
 public:
  CheckLog() {
    Logger::init_to_sink(TOP_CHANNEL, LogLevel::warning,
                         [this](LogLevel, std::string_view text) { lines_.emplace_back(text); });
  }
  ~CheckLog() { Logger(TOP_CHANNEL).shutdown(); }
  CheckLog(const CheckLog&) = delete;
  CheckLog& operator=(const CheckLog&) = delete;

  // The lines written since the last call.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  static constexpr const char* TOP_CHANNEL = "zolmar";
  std::vector<std::string> lines_;
};

}  // namespace

int check_configuration(const ProgramLocations& locations, const std::string& env,
                        std::ostream& out) {
  CheckReport report;
  CheckLog log;
  const auto print = [&](CheckLine line) {
    out << CheckReport::format(line) << std::endl;
    report.add(std::move(line));
  };
  // Probes run one after the other: what was logged since the last line
  // belongs to the probe whose line comes now, and goes before it.
  const auto add = [&](CheckLine line) {
    for (std::string& warning : log.take())
      print({CheckOutcome::warn, line.subject, {}, std::move(warning)});
    print(std::move(line));
  };
  const auto began = std::chrono::steady_clock::now();
  CheckLine read_line;
  read_line.subject =
      "configuration " + (locations.config_dir / env_file_name(env, "config")).string();
  std::optional<ConfigurationFiles> files;
  try {
    files.emplace(ConfigurationFiles::read(locations, env));
  } catch (...) {
    read_line.outcome = CheckOutcome::fail;
    read_line.reason = ConfigurationFiles::refusal_text();
  }
  read_line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  add(read_line);
  if (!files)
    return report.exit_status();
  for (const SettingWarning& warning : files->warnings())
    add({CheckOutcome::warn,
         warning.server_name.empty() ? "configuration" : warning.server_name,
         {},
         warning.text});
  for (CheckLine& line : clients_summary(files->config.proxy().clients))
    add(std::move(line));
  if (std::optional<CheckLine> line = run_as_line(files->config.proxy()))
    add(std::move(*line));

  boost::asio::io_context loop(1);
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, probe_configuration(loop.get_executor(), files->config, add),
                        [&](std::exception_ptr error) { failure = error; });
  loop.run();
  if (failure) {
    // A probe that threw is a fault of ours; it still fails the check.
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      add({CheckOutcome::fail, "check", {}, "internal error: " + platform::current_message()});
    }
  }
  for (std::string& warning : log.take())
    print({CheckOutcome::warn, "check", {}, std::move(warning)});
  return report.exit_status();
}

}  // namespace zolmar
