/*
 * Runs the check's probes one at a time and hands their lines to a callback while later probes are
 * still to come. The service and state store probes return several lines at once, the others one.
 * A failed line stops nothing by itself, except that a service that was not reached skips the
 * credentials calls. The coroutine reads `config` by reference after each suspension, so the
 * caller must keep it alive until the awaitable has ended.
 */
#include "check/configuration_probes.hpp"

#include <memory>
#include <variant>
#include <vector>

#include "check/credentials_probe.hpp"
#include "check/ldap_probe.hpp"
#include "check/listener_probe.hpp"
#include "check/radius_probe.hpp"
#include "check/service_probe.hpp"
#include "check/state_store_probe.hpp"
#include "platform/http/async_http_client.hpp"

namespace zolmar {

boost::asio::awaitable<void> probe_configuration(boost::asio::any_io_executor executor,
                                                 const Config& config,
                                                 std::function<void(CheckLine)> report) {
  const ProxyConfig& proxy = config.proxy();
  std::vector<CheckLine> service_lines = co_await ServiceProbe(executor, proxy).run();
  // The first line is the connection: without it, every credentials call
  // would fail the same way, each after its time limit.
  const bool service_reached =
      !service_lines.empty() && service_lines.front().outcome == CheckOutcome::ok;
  // The outcome was copied into `service_reached` first, because this loop moves the lines away.
  for (CheckLine& line : service_lines)
    report(std::move(line));
  if (service_reached) {
    platform::http::AsyncHttpClientOptions options;
    options.proxy = proxy.http_proxy;
    auto http = std::make_shared<platform::http::AsyncHttpClient>(executor, options);
    for (const ServerConfig& server : proxy.servers)
      report(co_await CredentialsProbe(http, proxy, server).run());
  }
  for (const ServerConfig& server : proxy.servers)
    report(probe_listener(executor, server));
  if (proxy.metrics_address)
    report(probe_metrics_address(executor, *proxy.metrics_address));
  std::vector<CheckLine> store_lines = co_await StateStoreProbe(executor, proxy).run();
  for (CheckLine& line : store_lines)
    report(std::move(line));
  // A section that is neither LDAP nor RADIUS matches no branch and gives no line.
  for (const auto& [name, section] : config.items()) {
    if (const auto* ldap = std::get_if<LdapConfig>(&section))
      report(co_await LdapProbe(executor, name, *ldap).run());
    else if (const auto* radius = std::get_if<RadiusConfig>(&section))
      report(co_await RadiusProbe(executor, name, *radius).run());
  }
}

}  // namespace zolmar
