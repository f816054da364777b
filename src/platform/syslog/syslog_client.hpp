#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/syslog/syslog_message.hpp"
#include "platform/syslog/syslog_target.hpp"

namespace zolmar::platform::syslog {

struct SyslogClientOptions {
  SyslogTarget target;
  SyslogIdentity identity;
  // Messages waiting to be sent; one more is dropped.
  std::size_t max_queued = 10'000;
  // Bytes of queued messages written to a TCP stream at once (at least one
  // message): with one write in flight, what a receiver that stopped reading
  // holds of ours beyond the queue.
  std::size_t max_batch_bytes = 64 * 1024;
  // Bounds a TCP connect, name resolution included.
  std::chrono::milliseconds connect_timeout{2'000};
  // The pauses before opening again after a failure: doubled from the
  // first to the last; a connection that lasted backoff_max starts the
  // series again.
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{30'000};
  // Told of each message dropped: the queue was full, its send failed, or
  // the client was stopped. Called on the loop.
  std::function<void()> on_drop;
  // Told when the receiver is reached (true; also the first time) and when
  // it is lost or cannot be reached (false, with the reason): once per
  // change, never again for each further failed attempt. Called on the loop.
  std::function<void(bool connected, const std::string& reason)> on_change;
};

class SyslogSession;

// Why a send or a connection to a local socket failed, in words an
// administrator can act on ("no socket at this path", "the socket is not a
// datagram socket", "not writable by this user"), else the system's text.
std::string socket_failure_text(const boost::system::error_code& error);

// Sends messages to a syslog receiver from the loop without ever making a
// caller wait.
//
// submit() formats the message (RFC 5424) and queues it; a coroutine sends
// the queue in order: over UDP and a unix datagram socket one datagram per
// message, over TCP in batches of octet-counted frames with one write in
// flight. When a TCP or unix receiver is down, closes the connection or a
// send fails, the socket is opened again after a pause that grows to
// backoff_max; messages wait in the queue meanwhile, up to max_queued, and
// later ones are dropped and counted. A receiver that accepts and never
// reads therefore costs the queue, one batch and the socket's buffer, and
// nothing of the loop's time. UDP has no answer: a receiver that is down is
// not seen, and only a send the host itself refuses counts as a failure.
//
// A unix path must be a datagram socket (like /dev/log): a stream socket is
// taken as a receiver that cannot be reached.
//
// Runs on the loop thread; not thread-safe.
class SyslogClient {
 public:
  SyslogClient(boost::asio::any_io_executor executor, SyslogClientOptions options);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  void start();
  // Closes the socket at once; messages still queued are dropped (and
  // counted), and so is every later one. Destruction stops it too, without
  // calling on_drop or on_change.
  void stop();

  // Queues one message stamped with the current time. Never waits.
  void submit(SyslogSeverity severity, std::string message);

  // Messages dropped so far.
  std::uint64_t dropped() const;
  // Messages waiting to be sent.
  std::size_t queued() const;
  // True while the socket is open and no send has failed on it.
  bool connected() const;

 private:
  std::shared_ptr<SyslogSession> session_;
};

}  // namespace zolmar::platform::syslog
