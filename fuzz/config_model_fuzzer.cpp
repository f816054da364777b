// A configuration file's JSON, built into the configuration model with the
// shipped RADIUS dictionary.
//
// Property: Config either builds or throws ConfigException; any other error
// escaping (ConfigValueException included, which the section parsers must turn
// into ConfigException) is a finding. Secrets never reach a message: every
// text held by a secret key where the parser reads one is replaced by a
// marker first, and no refusal may show a marker. A model that builds has at
// least one server, each with auth methods and auth-source names, and every
// source named by a server that is not nocred is in the model.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_target.hpp"
#include "platform/radius/dictionary.hpp"

using namespace zolmar;
using zolmar::fuzzing::fail;

namespace {

constexpr std::string_view MARKER = "qz9marker";

std::shared_ptr<const platform::radius::Dictionary> dictionary() {
  static const auto loaded = std::make_shared<const platform::radius::Dictionary>(
      platform::radius::Dictionary::load(std::string(ZOLMAR_SOURCE_DIR) + "/resources/dictionary"));
  return loaded;
}

void mark_secrets(ConfigJson& object, int& count) {
  if (!object.is_object())
    return;
  for (auto& [key, value] : object.items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty() &&
        ConfigParserBase::is_secret_field(key)) {
      value = std::string(MARKER) + std::to_string(count++);
    }
  }
}

// Secrets are read from the members of each top-level section and of each
// SERVERS entry.
void mark_secrets_where_read(ConfigJson& root) {
  int count = 0;
  for (auto& [name, section] : root.items()) {
    mark_secrets(section, count);
    if (name != "PROXY" || !section.is_object() || !section.contains("SERVERS"))
      continue;
    ConfigJson& servers = section["SERVERS"];
    if (servers.is_array()) {
      for (auto& server : servers)
        mark_secrets(server, count);
    } else {
      mark_secrets(servers, count);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zolmar::fuzzing::input_text(data, size);
  ConfigJson json = ConfigJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded())
    return 0;
  // A marker already in the input could show up in a message legitimately.
  const bool check_secrets = text.find(MARKER) == std::string_view::npos;
  if (check_secrets)
    mark_secrets_where_read(json);

  try {
    Config config(json, dictionary(), "/opt/proxy/config/certs");
    if (config.proxy().servers.empty())
      fail("model without servers");
    for (const ServerConfig& server : config.proxy().servers) {
      if (server.auth_methods.empty() || server.auth_sources_names.empty())
        fail("server without auth methods or auth sources");
      if (server.mode == ServerMode::no_cred)
        continue;
      for (const std::string& name : server.auth_sources_names) {
        if (!config.contains(name))
          fail("auth source named by a server is missing from the model");
      }
    }
  } catch (const ConfigException& error) {
    if (check_secrets && std::string_view(error.what()).find(MARKER) != std::string_view::npos) {
      std::fprintf(stderr, "%s\n", error.what());
      fail("a secret reached a refusal message");
    }
  }
  return 0;
}
