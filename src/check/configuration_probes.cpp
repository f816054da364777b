#include "check/configuration_probes.hpp"

#include <variant>

#include "check/ldap_probe.hpp"
#include "check/listener_probe.hpp"
#include "check/radius_probe.hpp"
#include "check/service_probe.hpp"

namespace zolmar {

boost::asio::awaitable<void> probe_configuration(boost::asio::any_io_executor executor,
                                                 const Config& config,
                                                 std::function<void(CheckLine)> report) {
  const ProxyConfig& proxy = config.proxy();
  for (CheckLine& line : co_await ServiceProbe(executor, proxy).run())
    report(std::move(line));
  for (const ServerConfig& server : proxy.servers)
    report(probe_listener(executor, server));
  for (const auto& [name, section] : config.items()) {
    if (const auto* ldap = std::get_if<LdapConfig>(&section))
      report(co_await LdapProbe(executor, name, *ldap).run());
    else if (const auto* radius = std::get_if<RadiusConfig>(&section))
      report(co_await RadiusProbe(executor, name, *radius).run());
  }
}

}  // namespace zolmar
