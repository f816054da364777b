#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ldap/ldap_message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zolmar::platform::ldap {

enum class LdapTransport {
  plain,      // LDAP over TCP, no TLS
  start_tls,  // TCP, then the StartTLS extended operation and TLS in place
  ldaps,      // TLS from the first byte
};

struct LdapConnectionOptions {
  std::string host;
  std::uint16_t port = 389;
  LdapTransport transport = LdapTransport::plain;
  // Bounds the TCP connect, name resolution included; zero sets no limit.
  std::chrono::milliseconds connect_timeout{10'000};
  // Bounds each exchange once connected: the StartTLS exchange and TLS
  // handshake, and every operation from sending its request to its last answer.
  std::chrono::milliseconds operation_timeout{10'000};
  // TLS client settings for start_tls and ldaps (trust roots chosen by the
  // caller). Whatever the context says, the server certificate and its host
  // name or IP address are verified.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

struct SearchResult {
  LdapResult done;
  std::vector<SearchEntry> entries;
};

class LdapSession;

// One LDAPv3 connection to a directory server.
//
// connect() makes the TCP connection only. Putting TLS in place (the TLS
// handshake for ldaps, the StartTLS exchange and the switch to TLS for
// start_tls) starts at once and forms a gate: every operation waits for it
// and is sent only once TLS is up. When it fails, every operation waiting on
// it, and every later one, fails with that LdapTlsError and nothing is sent
// in the clear.
//
// Operations may run concurrently; answers are matched to requests by message
// identifier. Each one fails with LdapTimeoutError when the server does not
// answer within the operation timeout. Destroying the connection closes it.
class LdapConnection {
 public:
  // Connects to options.host:options.port. A failed attempt throws
  // platform::ConnectAttemptError (loop time-out, TCP time-out, refused, ...).
  static boost::asio::awaitable<LdapConnection> connect(boost::asio::any_io_executor executor,
                                                        LdapConnectionOptions options);

  LdapConnection(LdapConnection&&) noexcept;
  LdapConnection& operator=(LdapConnection&&) noexcept;
  ~LdapConnection();

  // Completes when the connection may carry operations; throws the TLS
  // failure otherwise.
  boost::asio::awaitable<void> wait_tls_ready();

  // Simple bind. The server's answer is returned whatever its result code.
  // An empty password is refused with LdapEmptyPasswordError before anything
  // is sent (use anonymous_bind for the anonymous case).
  boost::asio::awaitable<LdapResult> bind(std::string dn, std::string password);
  // Simple bind that throws LdapResultError unless the server answers success.
  boost::asio::awaitable<void> simple_bind(std::string dn, std::string password);
  // Anonymous simple bind: empty name and empty password (RFC 4513 5.1.1).
  boost::asio::awaitable<LdapResult> anonymous_bind();

  // Collects every entry until SearchResultDone; search result references
  // are ignored and never followed. The done result is returned whatever its
  // code (sizeLimitExceeded comes with the entries sent before it).
  boost::asio::awaitable<SearchResult> search(SearchRequest request);

  // Sends an UnbindRequest through the TLS gate and closes the connection;
  // the protocol has no answer to wait for.
  boost::asio::awaitable<void> unbind();

  // Closes the connection; operations in progress fail with
  // LdapConnectionClosedError.
  void close();
  bool is_open() const;

 private:
  explicit LdapConnection(std::shared_ptr<LdapSession> session);
  std::shared_ptr<LdapSession> session() const;
  std::shared_ptr<LdapSession> session_;
};

}  // namespace zolmar::platform::ldap
