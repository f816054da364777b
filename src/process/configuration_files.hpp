#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/insecure_settings.hpp"
#include "platform/address_range.hpp"
#include "platform/radius/dictionary.hpp"
#include "process/program_locations.hpp"

namespace zolmar {

// What `start` and `check` read before anything opens a port: one reading,
// so that both refuse the same files with the same words.
struct ConfigurationFiles {
  std::shared_ptr<const platform::radius::Dictionary> dictionary;
  Config config;
  // The address blocks of the hosts file; empty when the whitelist is off.
  std::vector<platform::AddressRange> hosts_whitelist;
  // The files read, in order: the configuration, then the hosts file when
  // the whitelist is on.
  std::vector<std::filesystem::path> files_read;

  // Reads the environment's configuration file, the dictionary and, when the
  // whitelist is on, the hosts file. Throws on the first refusal; its text
  // for the administrator is refusal_text().
  static ConfigurationFiles read(const ProgramLocations& locations, const std::string& env);

  // The line that reports the exception being handled as a refused
  // configuration.
  static std::string refusal_text();

  // Settings that are accepted but weaken the proxy, in file order: files
  // that group or others can read (they hold secrets), the keys the proxy
  // ignores (a misspelt key leaves its default in force), then the insecure
  // settings of the configuration.
  std::vector<SettingWarning> warnings() const;

  // Whether a file with `mode` and group `file_group` can be read by anyone
  // but its owner and the daemon. The daemon's group, the primary group of
  // RUN_AS_USER when one is set, may read it: an installation hands the
  // configuration to root with that group.
  static bool readable_beyond_daemon(mode_t mode, gid_t file_group,
                                     std::optional<gid_t> daemon_group);
};

}  // namespace zolmar
