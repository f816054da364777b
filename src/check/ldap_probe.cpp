/*
 * Tries an LDAP source from connection to directory lookups and reports the first thing that goes
 * wrong. run() times the attempt and makes the line, while steps() does the work and returns the
 * reason, empty for success. steps() takes its settings from an LdapAuthenticator, connects, waits
 * for TLS where it is used, binds and looks up the configured entries. Once a connection exists,
 * failures are gathered in one string instead of returned at once, so that the unbind at the end
 * still happens. The probe keeps a reference to the section's configuration, which must outlive
 * it.
 */
#include "check/ldap_probe.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "auth/sources/ldap_authenticator.hpp"
#include "auth/sources/ldap_client_factory.hpp"
#include "platform/connect_attempt_error.hpp"
#include "platform/ldap/ldap_connection.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/named_error.hpp"

namespace zolmar {

namespace asio = boost::asio;
namespace ldap = platform::ldap;

namespace {

// LDAP's noSuchObject code: the server knows no entry of that name.
constexpr int NO_SUCH_OBJECT = 32;

// The switch has no default, so a compiler can warn when a new transport is not handled. Plain
// leaves the switch for the return below, which also gives the function a value on every path.
const char* transport_name(TransportType transport) {
  switch (transport) {
    case TransportType::start_tls:
      return "starttls";
    case TransportType::ssl:
      return "ssl";
    case TransportType::plain:
      break;
  }
  return "plain";
}

// The result code in an administrator's words where one is common.
std::string result_words(const ldap::LdapResult& result) {
  // The server's own diagnostic follows in brackets: "invalid credentials (account locked)", for
  // example.
  std::string words = result.result_code == ldap::result_code::INVALID_CREDENTIALS
                          ? std::string("invalid credentials")
                      : result.result_code == NO_SUCH_OBJECT
                          ? std::string("no such object")
                          : ldap::result_code_text(result.result_code);
  if (!result.diagnostic_message.empty())
    words += " (" + result.diagnostic_message + ")";
  return words;
}

// Names HOST and TIMEOUT as the section gives them, so the administrator finds the setting to
// change. Kinds without a case of their own get the general text.
std::string connect_failure(const platform::ConnectAttemptError& error, const LdapConfig& config) {
  switch (error.reason()) {
    case platform::ConnectFailure::refused:
      return std::string("connection refused: ") + error.what();
    case platform::ConnectFailure::loop_timeout:
      return "no connection within TIMEOUT (" + std::to_string(config.timeout) + " s)";
    case platform::ConnectFailure::resolve:
      return "HOST " + config.host + " does not resolve: " + error.what();
    default:
      break;
  }
  return std::string("cannot connect: ") + error.what();
}

// A base-object search: finds whether the entry `dn` exists.
asio::awaitable<std::string> look_up_entry(ldap::LdapConnection& connection, const char* key,
                                           const std::string& dn) {
  ldap::SearchRequest request;
  request.base_dn = dn;
  request.scope = ldap::SearchScope::base_object;
  request.size_limit = 1;
  // "1.1": no attributes, the entry's existence is all that is asked.
  request.attributes.push_back("1.1");
  // Success alone does not prove that the entry can be read: a server may answer ok and return no
  // entry, for instance when access rules hide it. So there are three results: ok with an entry
  // passes, ok without one is reported as not visible, and any other code is put into words.
  const ldap::SearchResult result = co_await connection.search(std::move(request));
  if (result.done.ok() && !result.entries.empty())
    co_return "";
  if (result.done.ok())
    co_return std::string(key) + " " + dn + ": not visible to the service account";
  co_return std::string(key) + " " + dn + ": " + result_words(result.done);
}

}  // namespace

LdapProbe::LdapProbe(asio::any_io_executor executor, std::string section_name,
                     const LdapConfig& config)
    : executor_(std::move(executor)), section_name_(std::move(section_name)), config_(config) {}

asio::awaitable<CheckLine> LdapProbe::run() {
  const auto began = std::chrono::steady_clock::now();
  CheckLine line;
  line.subject = "LDAP source " + section_name_;
  // steps() extends the subject through this reference once it knows transport, host and port. A
  // failure before that leaves the short form, "LDAP source" and the section name.
  line.reason = co_await steps(line.subject);
  line.outcome = line.reason.empty() ? CheckOutcome::ok : CheckOutcome::fail;
  line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  co_return line;
}

asio::awaitable<std::string> LdapProbe::steps(std::string& subject) {
  // The settings as the daemon's source makes them: default port, CA
  // certificates loaded from the directory.
  std::shared_ptr<const LdapSourceSettings> settings;
  // The authenticator is built just to derive the settings. They get an object of their own, as
  // `source` is gone after this block.
  try {
    LdapAuthenticator source(executor_, config_, false, section_name_);
    settings = std::make_shared<const LdapSourceSettings>(source.settings());
  } catch (...) {
    co_return "CERT_DIR_PATH " + config_.cert_dir_path + ": " + platform::current_message();
  }
  subject += std::string(" (") + transport_name(settings->transport_type) + " " + settings->host +
             ":" + std::to_string(settings->port) + ")";

  ldap::LdapConnectionOptions options;
  options.host = settings->host;
  options.port = settings->port;
  options.transport = to_ldap_transport(settings->transport_type);
  // Connecting and each later operation get the full timeout separately, so a probe that waits at
  // several steps can take longer than one TIMEOUT in all.
  options.connect_timeout = std::chrono::round<std::chrono::milliseconds>(settings->timeout);
  options.operation_timeout = options.connect_timeout;
  if (options.transport != ldap::LdapTransport::plain)
    options.tls_context = LDAPClientFactory::ssl_context_factory(*settings);

  // Optional, so that the connection can be made inside the try block and still be used after it.
  std::optional<ldap::LdapConnection> connection;
  try {
    connection.emplace(co_await ldap::LdapConnection::connect(executor_, std::move(options)));
  } catch (const platform::ConnectAttemptError& error) {
    co_return connect_failure(error, config_);
  }

  // From here on a failure is stored and not returned, because the connection has still to be
  // unbound. The unbind stands after the handlers since C++ allows no co_await inside a catch
  // block.
  std::string failure;
  try {
    // The inner handler just rewords a rejected certificate, naming the CA store that was
    // consulted. Both its new exception and the plain rethrow go on to the outer handlers, which
    // turn them into the failure text.
    if (settings->transport_type != TransportType::plain) {
      try {
        co_await connection->wait_tls_ready();
      } catch (const ldap::LdapTlsError& error) {
        const std::string trusted =
            settings->ca_certs.empty()
                ? std::string("the system's CA store (no CA file in ") + config_.cert_dir_path + ")"
                : "the CA directory " + config_.cert_dir_path;
        if (error.certificate_rejected())
          throw std::runtime_error("certificate not trusted by " + trusted + " for HOST " +
                                   settings->host + ": " + error.what());
        throw;
      }
    }
    ldap::LdapResult bound;
    // Anonymous only when both DN and password are empty; if either is set, both go to bind().
    if (settings->access_user_dn.empty() && settings->access_user_pass.empty())
      bound = co_await connection->anonymous_bind();
    else
      bound = co_await connection->bind(settings->access_user_dn, settings->access_user_pass);
    if (!bound.ok()) {
      failure = "bind as the service account " + settings->access_user_dn +
                " refused: " + result_words(bound);
    } else if (settings->search_dn) {
      failure = co_await look_up_entry(*connection, "SEARCH_DN", *settings->search_dn);
    }
    // An empty `failure` here means that the bind succeeded and SEARCH_DN was found or is not set.
    // The first failure is therefore the one reported.
    if (failure.empty() && settings->security_group_dn)
      failure =
          co_await look_up_entry(*connection, "SECURITY_GROUP_DN", *settings->security_group_dn);
  } catch (const ldap::LdapTimeoutError&) {
    failure = "no answer within TIMEOUT (" + std::to_string(config_.timeout) + " s)";
  } catch (...) {
    failure = platform::current_message();
  }
  try {
    co_await connection->unbind();
  } catch (...) {
    // The outcome is known; a failing goodbye changes nothing.
  }
  co_return failure;
}

}  // namespace zolmar
