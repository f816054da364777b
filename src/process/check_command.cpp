#include "process/check_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "check/check_report.hpp"
#include "check/configuration_probes.hpp"
#include "config/json_file_reader.hpp"
#include "platform/named_error.hpp"
#include "process/configuration_files.hpp"

namespace zolmar {

int check_configuration(const ProgramLocations& locations, const std::string& env,
                        std::ostream& out) {
  CheckReport report;
  const auto add = [&](CheckLine line) {
    out << CheckReport::format(line) << std::endl;
    report.add(std::move(line));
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
  return report.exit_status();
}

}  // namespace zolmar
