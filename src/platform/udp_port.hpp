#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/escaped_error_handler.hpp"
#include "platform/named_error.hpp"

namespace zolmar::platform {

class UdpPort;

// The UDP port could not be opened (address in use, bad address text, ...).
using CannotListenError = NamedErrorOf<"CannotListenError">;

// What a UDP port reports to its owner. All calls come on the loop thread.
class DatagramListener {
 public:
  virtual ~DatagramListener() = default;

  // The port is bound; called inside UdpPort::listen before it returns. A
  // failure here closes the port again and reaches listen()'s caller.
  virtual void port_opened(const std::shared_ptr<UdpPort>& port) { (void)port; }

  // One datagram. `data` is valid during the call only (the port reuses its
  // buffer). A failure escaping this call ends the handling of this datagram
  // only: it is counted, handed to the port's EscapedErrorHandler, and the
  // port goes on reading.
  virtual void datagram_received(std::span<const std::uint8_t> data, const std::string& host,
                                 std::uint16_t port) = 0;

  // The port has closed (after stop_listening, or when reading fails for
  // good). Called once; the port lets go of its listener afterwards.
  virtual void port_closed() {}
};

// An open UDP port on the loop, IPv4 or IPv6 ("::" takes both families).
// Senders are named by their normalised address text: an IPv4 sender of a
// dual-stack port is "192.0.2.1", not "::ffff:192.0.2.1".
class UdpPort : public std::enable_shared_from_this<UdpPort> {
 public:
  // Binds `host` ("" for all interfaces) and `port` (0: any free port), tells
  // the listener, and starts reading. Throws CannotListenError when the port
  // can't be bound. Call on the loop thread, or before the loop runs.
  static std::shared_ptr<UdpPort> listen(boost::asio::any_io_executor executor,
                                         const std::string& host, std::uint16_t port,
                                         std::shared_ptr<DatagramListener> listener,
                                         EscapedErrorHandler on_error = {});

  // Sends one datagram to host:port (address text as senders are named). Happens on the loop
  // thread: called elsewhere, the bytes are copied and the send is posted.
  // Never blocks; a send that fails (bad address, full buffer, closed port)
  // loses this datagram only and is counted in write_failures().
  void write(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port);

  // Stops taking datagrams in; the listener then hears port_closed, and the
  // socket closes once the replies queued on the loop by then (the listener's
  // last answers included) have been sent. Safe to repeat and from any thread
  // (posted to the loop when called elsewhere).
  void stop_listening();

  // Receive buffer asked of the kernel for every port: a burst of requests
  // (a thousand users logging in at once) waits in the socket while the loop
  // works through it, instead of being dropped at the default size (about
  // 200 KB, a few hundred small datagrams). Beyond net.core.rmem_max only
  // with CAP_NET_ADMIN (SO_RCVBUFFORCE); otherwise the kernel caps it there.
  static constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

  bool listening() const { return open_.load(); }
  std::uint16_t local_port() const { return local_port_; }

  std::uint64_t datagrams_received() const { return received_.load(); }
  std::uint64_t callback_failures() const { return callback_failures_.load(); }
  std::uint64_t write_failures() const { return write_failures_.load(); }

  // Use listen().
  UdpPort(boost::asio::any_io_executor executor, std::shared_ptr<DatagramListener> listener,
          EscapedErrorHandler on_error);

 private:
  boost::asio::awaitable<void> receive_loop();
  void deliver(std::size_t size, const boost::asio::ip::udp::endpoint& sender);
  void finish();
  void send_now(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port);
  bool in_loop_thread() const;

  boost::asio::any_io_executor executor_;
  boost::asio::ip::udp::socket socket_;
  std::shared_ptr<DatagramListener> listener_;
  EscapedErrorHandler on_error_;
  std::uint16_t local_port_ = 0;
  // An IPv6 socket: IPv4 destinations are written as IPv4-mapped.
  bool v6_ = false;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> callback_failures_{0};
  std::atomic<std::uint64_t> write_failures_{0};

  // Receive path state, reused for every datagram.
  std::array<std::uint8_t, 65536> buffer_{};
  boost::asio::ip::udp::endpoint last_sender_;
  std::string last_sender_text_;
};

}  // namespace zolmar::platform
