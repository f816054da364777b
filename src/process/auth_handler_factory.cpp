/*
 * Turns one server's settings into its working parts. The constructor makes the service client
 * first, because the coordinator builder takes it, so both exist before a handler can be asked
 * for. get_auth_handler then picks the handler by mode and, except in no_cred mode, has
 * get_primary_authenticators build the sources it checks first. Nothing built by these two methods
 * is kept: each call makes new objects, while the coordinator is shared by the handlers of one
 * factory.
 */
#include "process/auth_handler_factory.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/nocred_auth_handler.hpp"
#include "auth/handlers/two_factor_auth_handler.hpp"
#include "auth/sources/ldap_authenticator.hpp"
#include "auth/sources/radius_authenticator.hpp"
#include "common/exceptions.hpp"
#include "platform/net/port_number.hpp"

namespace zolmar {

namespace {

// Checks the wide value before narrowing it: the cast alone would wrap, turning 65537 into port 1.
std::uint16_t port_number(std::int64_t port) {
  if (!platform::net::is_port_number(port))
    throw ConfigException("Port " + std::to_string(port) + " is not a valid port number");
  return static_cast<std::uint16_t>(port);
}

}  // namespace

// `config` is kept by reference and must outlive the factory. Members initialise in the header's
// order, so those below read server_config_ and metrics_, not the parameters already moved from.
AuthHandlerFactory::AuthHandlerFactory(const Config& config, ServerConfig server_config,
                                       boost::asio::any_io_executor loop,
                                       std::shared_ptr<platform::http::AsyncHttpClient> http,
                                       const CoordinatorBuilder& build_coordinator,
                                       std::shared_ptr<ServerMetrics> metrics)
    : config_(config),
      server_config_(std::move(server_config)),
      server_mode_(server_config_.mode),
      loop_(std::move(loop)),
      metrics_(std::move(metrics)),
      zolmar_client_(std::make_shared<ZolmarClient>(std::move(http), config_.proxy().zolmar_api,
                                                    server_config_, metrics_)),
      zolmar_authenticator_(
          build_coordinator(config_.proxy(), server_config_, zolmar_client_, metrics_)) {
  // A builder that returns null stops construction here, so handlers can count on a coordinator.
  if (!zolmar_authenticator_)
    throw std::logic_error("no second-factor coordinator for server " + server_config_.name);
}

PrimaryAuthenticators AuthHandlerFactory::get_primary_authenticators() const {
  PrimaryAuthenticators authenticators;
  for (const auto& name : server_config_.auth_sources_names) {
    // A name without a section yields null and is skipped, so the result can be shorter than the
    // list, or empty.
    const AuthSourceConfig* section = config_[name];
    if (!section)
      continue;
    std::shared_ptr<AbstractAuthenticator> authenticator = std::visit(
        [&](const auto& settings) -> std::shared_ptr<AbstractAuthenticator> {
          using Section = std::decay_t<decltype(settings)>;
          // Whatever isn't a RadiusConfig takes the LDAP branch, including an alternative added to
          // the variant later.
          if constexpr (std::is_same_v<Section, RadiusConfig>) {
            return std::make_shared<RadiusAuthenticator>(
                loop_, settings.dictionary, settings.host, port_number(settings.port),
                settings.secret, std::chrono::duration<double>(settings.timeout),
                static_cast<int>(settings.retries), settings.nas_host, settings.email_attr_name,
                server_config_.use_username_as_email, server_config_.name, settings.proxy_requests,
                settings.require_message_authenticator, metrics_, name,
                settings.forward_with_own_secret);
          } else {
            return std::make_shared<LdapAuthenticator>(loop_, settings,
                                                       server_config_.use_username_as_email,
                                                       server_config_.name, metrics_, name);
          }
        },
        *section);
    // A linear search keeps the configured order: names a, b, a give a, b, with a holding the
    // authenticator built third.
    auto same_name = std::find_if(authenticators.begin(), authenticators.end(),
                                  [&](const auto& entry) { return entry.first == name; });
    if (same_name != authenticators.end())
      same_name->second = std::move(authenticator);
    else
      authenticators.emplace_back(name, std::move(authenticator));
  }
  return authenticators;
}

std::shared_ptr<AuthHandler> AuthHandlerFactory::get_auth_handler(
    std::shared_ptr<ChallengeStateStore> challenge_states) const {
  // Returns before the sources are built, so a bad port in one of them raises no error here in
  // this mode.
  if (server_mode_ == ServerMode::no_cred)
    return std::make_shared<NoCredAuthHandler>(zolmar_authenticator_, server_config_.name);
  auto primary_authenticators = get_primary_authenticators();
  const HandlerLimits limits = HandlerLimits::of(server_config_);
  if (server_mode_ == ServerMode::challenge)
    return std::make_shared<ChallengeAuthHandler>(
        std::move(primary_authenticators), zolmar_authenticator_, server_config_.name,
        server_config_.challenge_prompt, limits, std::chrono::steady_clock::now,
        std::move(challenge_states), metrics_);
  // Modes other than no_cred and challenge end up here; `challenge_states` goes unused, and of the
  // limits only max_primary_checks applies.
  return std::make_shared<TwoFactorAuthHandler>(
      std::move(primary_authenticators), zolmar_authenticator_, server_config_.use_append_mode,
      server_config_.append_mode_separator, server_config_.name, limits.max_primary_checks);
}

}  // namespace zolmar
