/*
 * Tries a syslog receiver once, in the way its transport allows, and reports one line. The line
 * starts as ok, a failed open or connect turns it into fail, and the time taken is filled in at
 * the end for each transport.
 */
#include "check/syslog_probe.hpp"

#include <boost/asio/local/datagram_protocol.hpp>

#include <chrono>
#include <string>

#include "platform/connect_tcp.hpp"
#include "platform/syslog/syslog_client.hpp"

namespace zolmar {

namespace asio = boost::asio;
namespace syslog = platform::syslog;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3'000};

}  // namespace

// A coroutine keeps only the reference, so `target` must stay alive until the result has been
// awaited.
asio::awaitable<CheckLine> probe_syslog_receiver(asio::any_io_executor executor,
                                                 const syslog::SyslogTarget& target) {
  CheckLine line{CheckOutcome::ok, "syslog receiver " + target.display(), {}, ""};
  const auto start = Clock::now();
  switch (target.transport) {
    case syslog::SyslogTransport::udp:
      // The outcome stays ok; the reason alone tells that nothing was tried.
      line.reason = "udp: not checked";
      break;
    case syslog::SyslogTransport::unix_socket: {
      asio::local::datagram_protocol::socket socket(executor);
      boost::system::error_code error;
      // Open and connect share `error`, and connect runs only after a good open. Connecting a
      // datagram socket exchanges nothing with the receiver, so the synchronous call does not wait
      // for it.
      socket.open(asio::local::datagram_protocol(), error);
      if (!error)
        socket.connect(asio::local::datagram_protocol::endpoint(target.path), error);
      if (error) {
        line.outcome = CheckOutcome::fail;
        line.reason = syslog::socket_failure_text(error);
      }
      break;
    }
    case syslog::SyslogTransport::tcp:
      try {
        auto socket =
            co_await platform::connect_tcp(executor, target.host, target.port, CONNECT_TIMEOUT);
        // The accepted connection is the whole result, so an error on closing does not change the
        // line.
        boost::system::error_code ignore;
        socket.close(ignore);
      } catch (const platform::ConnectAttemptError& error) {
        line.outcome = CheckOutcome::fail;
        line.reason = error.what();
      }
      break;
  }
  line.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  co_return line;
}

}  // namespace zolmar
