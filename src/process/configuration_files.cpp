/*
 * Loads an environment's configuration from disk and gathers the complaints that don't prevent a
 * start. `read` takes the JSON config first, then the dictionary that Config is built with, and
 * the hosts file only if the finished Config asks for a whitelist. A failure at any step leaves as
 * an exception, which refusal_text can put into words. The paths of the JSON files read are kept
 * in files_read, and `warnings` later checks the permissions of those files.
 */
#include "process/configuration_files.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "common/exceptions.hpp"
#include "config/json_file_reader.hpp"
#include "platform/named_error.hpp"
#include "platform/text/escape.hpp"

namespace zolmar {

namespace {

// JSON truth: null, false, 0, "" and empty containers are false.
bool json_truth(const ConfigJson& value) {
  if (value.is_null())
    return false;
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value != 0;
  if (value.is_string() || value.is_array() || value.is_object() || value.is_binary())
    return !value.empty();
  return true;
}

std::vector<platform::AddressRange> read_hosts_whitelist(const std::string& env,
                                                         const std::filesystem::path& config_dir) {
  const ConfigJson hosts = load_json_env_file_from_dir(env, config_dir, "hosts");
  // Runs before the array check, so null, [] and {} get the "not defined" message, while a
  // non-empty object such as {"a": 1} gets the one about arrays. Past both checks there is at
  // least one entry, so the returned list is never empty.
  if (!json_truth(hosts))
    throw ConfigException(
        "Hosts are not defined in hosts.json file! Please provide at least one host and start "
        "the server again.");
  const std::string file_name = env_file_name(env, "hosts");
  if (!hosts.is_array())
    throw ConfigException("The " + file_name +
                          " file must hold a JSON array of permitted client addresses.");
  std::vector<platform::AddressRange> whitelist;
  for (const auto& host : hosts) {
    // The `replace` handler keeps dump from throwing on invalid UTF-8, which would hide this
    // message behind another error.
    if (!host.is_string())
      throw ConfigException("The " + file_name + " file holds a host that is not a text: " +
                            host.dump(-1, ' ', true, ConfigJson::error_handler_t::replace) + ".");
    const std::string& text = host.get_ref<const std::string&>();
    try {
      whitelist.push_back(platform::AddressRange::parse(text));
    } catch (const std::invalid_argument& error) {
      // A name or a typo would admit nobody it was meant for, silently.
      throw ConfigException("The " + file_name + " file holds " + platform::text::one_line(text) +
                            ", which is no IPv4 or IPv6 address or CIDR range: " + error.what() +
                            ".");
    }
  }
  return whitelist;
}

}  // namespace

ConfigurationFiles ConfigurationFiles::read(const ProgramLocations& locations,
                                            const std::string& env) {
  const ConfigJson config_json = load_json_env_file_from_dir(env, locations.config_dir, "config");
  std::vector<std::filesystem::path> files_read{locations.config_dir /
                                                env_file_name(env, "config")};
  // Config gets its own copy of this pointer, which leaves the original free to be moved into the
  // result below.
  auto dictionary = std::make_shared<const platform::radius::Dictionary>(
      platform::radius::Dictionary::load(locations.dictionary_path));
  Config config(config_json, dictionary, locations.certs_dir.string());
  // Stays empty only when the whitelist is switched off, since read_hosts_whitelist throws rather
  // than return an empty list.
  std::vector<platform::AddressRange> hosts_whitelist;
  if (config.proxy().use_hosts_whitelist) {
    hosts_whitelist = read_hosts_whitelist(env, locations.config_dir);
    files_read.push_back(locations.config_dir / env_file_name(env, "hosts"));
  }
  return ConfigurationFiles{std::move(dictionary), std::move(config), std::move(hosts_whitelist),
                            std::move(files_read)};
}

// Mode 0644 gives true whatever the groups, and 0600 gives false. For 0640 the groups decide: file
// group 50 with daemon group 50 gives false, but daemon group 51, or none known, gives true.
bool ConfigurationFiles::readable_beyond_daemon(mode_t mode, gid_t file_group,
                                                std::optional<gid_t> daemon_group) {
  if ((mode & S_IROTH) != 0)
    return true;
  if ((mode & S_IRGRP) == 0)
    return false;
  // Root's group is never the daemon's own: RUN_AS_USER exists to leave it.
  return !daemon_group || *daemon_group == 0 || *daemon_group != file_group;
}

// Call it from a catch block, as check_configuration does: it is given no exception, so the text
// has to come from the one being handled.
std::string ConfigurationFiles::refusal_text() {
  return "Error occurred while reading configuration file. " + platform::current_message();
}

std::vector<SettingWarning> ConfigurationFiles::warnings() const {
  std::vector<SettingWarning> warnings;
  std::optional<gid_t> daemon_group;
  if (!config.proxy().run_as_user.empty()) {
    // The record belongs to the C library and a later lookup may overwrite it, so the group id is
    // copied out at once. An unknown user leaves daemon_group empty, and then any group-readable
    // file draws a warning.
    if (const struct passwd* user = ::getpwnam(config.proxy().run_as_user.c_str()))
      daemon_group = user->pw_gid;
  }
  for (const auto& file : files_read) {
    struct stat status {};
    // A file that can no longer be examined is passed over, as its contents have already been
    // read.
    if (::stat(file.c_str(), &status) != 0 ||
        !readable_beyond_daemon(status.st_mode, status.st_gid, daemon_group))
      continue;
    // The mask leaves at most four octal digits, so with the terminator five of the eight bytes
    // are used; a mode of 0640 prints as "0640".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    // The empty server name marks a warning that belongs to no single server; check_configuration
    // shows it under "configuration".
    warnings.push_back({{},
                        "The file " + file.string() + " is readable by group or others (mode " +
                            mode +
                            "). It holds secrets: make it readable by the daemon's user "
                            "only."});
  }
  for (const UnknownKey& key : config.unknown_keys())
    warnings.push_back({key.server_name, key.text()});
  for (auto& warning : insecure_settings(config))
    warnings.push_back(std::move(warning));
  return warnings;
}

}  // namespace zolmar
