#include "platform/udp_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <utility>
#include <vector>

#include "platform/address_range.hpp"
#include "platform/listen_address.hpp"
#include "platform/no_throw.hpp"

namespace zolmar::platform {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Datagrams handled in one go before the port lets other work on the loop run.
constexpr int BATCH = 64;

// Best effort: a smaller buffer than asked for is no reason not to listen.
void enlarge_receive_buffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

UdpPort::UdpPort(asio::any_io_executor executor, std::shared_ptr<DatagramListener> listener,
                 EscapedErrorHandler on_error)
    : executor_(std::move(executor)),
      socket_(executor_),
      listener_(std::move(listener)),
      on_error_(std::move(on_error)) {}

std::shared_ptr<UdpPort> UdpPort::listen(asio::any_io_executor executor, const std::string& host,
                                         std::uint16_t port,
                                         std::shared_ptr<DatagramListener> listener,
                                         EscapedErrorHandler on_error) {
  const ListenAddress at = listen_address(host, port);
  const std::string& where = at.where;
  boost::system::error_code ec;

  auto self = std::make_shared<UdpPort>(executor, std::move(listener), std::move(on_error));
  udp::socket& socket = self->socket_;
  socket.open(at.address.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec && at.dual_stack())
    socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec)
    socket.bind(udp::endpoint(at.address, port), ec);
  if (!ec)
    socket.non_blocking(true, ec);
  if (ec)
    throw CannotListenError("Couldn't listen on " + where + ": " + ec.message());
  enlarge_receive_buffer(socket.native_handle(), RECEIVE_BUFFER_BYTES);
  self->local_port_ = socket.local_endpoint(ec).port();
  self->v6_ = at.address.is_v6();
  self->open_ = true;

  try {
    self->listener_->port_opened(self);
  } catch (...) {
    socket.close(ec);
    self->open_ = false;
    self->listener_.reset();
    throw;
  }
  asio::co_spawn(
      self->executor_, [self]() { return self->receive_loop(); }, asio::detached);
  return self;
}

asio::awaitable<void> UdpPort::receive_loop() {
  int handled = 0;
  while (socket_.is_open() && open_) {
    // Read what is queued without a trip through the reactor; wait only when
    // the socket is empty.
    udp::endpoint sender;
    boost::system::error_code ec;
    const std::size_t size = socket_.receive_from(asio::buffer(buffer_), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      handled = 0;
      auto [wait_error] = co_await socket_.async_wait(udp::socket::wait_read, NO_THROW);
      if (wait_error)
        break;
      continue;
    }
    if (ec) {
      if (!socket_.is_open() || ec == asio::error::bad_descriptor)
        break;
      continue;  // a transient error (an ICMP report, for one) ends nothing
    }
    deliver(size, sender);
    if (++handled == BATCH) {
      handled = 0;
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
  finish();
}

void UdpPort::deliver(std::size_t size, const udp::endpoint& sender) {
  received_.fetch_add(1, std::memory_order_relaxed);
  if (sender != last_sender_ || last_sender_text_.empty()) {
    last_sender_ = sender;
    last_sender_text_ = normalised(sender.address()).to_string();
  }
  try {
    listener_->datagram_received(std::span<const std::uint8_t>(buffer_.data(), size),
                                 last_sender_text_, sender.port());
  } catch (...) {
    callback_failures_.fetch_add(1, std::memory_order_relaxed);
    report_escaped_error(on_error_, "datagram");
  }
}

void UdpPort::finish() {
  open_ = false;
  // Let go of the listener: it may hold this port, and the pair must not keep
  // each other alive.
  auto listener = std::move(listener_);
  listener_.reset();
  if (listener) {
    try {
      listener->port_closed();
    } catch (...) {
      report_escaped_error(on_error_, "port closed");
    }
  }
  // The socket closes behind whatever is already queued on the loop: the
  // answers a stopping listener still sends (its pending requests are
  // refused) leave through it first.
  asio::post(executor_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

bool UdpPort::in_loop_thread() const {
  if (const auto* loop = executor_.target<asio::io_context::executor_type>()) {
    return loop->running_in_this_thread();
  }
  return false;
}

void UdpPort::write(std::span<const std::uint8_t> data, const std::string& host,
                    std::uint16_t port) {
  if (in_loop_thread()) {
    send_now(data, host, port);
    return;
  }
  asio::post(executor_, [self = shared_from_this(),
                         bytes = std::vector<std::uint8_t>(data.begin(), data.end()), host,
                         port] { self->send_now(bytes, host, port); });
}

void UdpPort::send_now(std::span<const std::uint8_t> data, const std::string& host,
                       std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // An IPv4 sender of a dual-stack port was named by its IPv4 address.
  if (!ec && address.is_v4() && v6_)
    address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  if (!ec)
    socket_.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(address, port), 0, ec);
  if (ec)
    write_failures_.fetch_add(1, std::memory_order_relaxed);
}

void UdpPort::stop_listening() {
  if (!in_loop_thread()) {
    asio::post(executor_, [self = shared_from_this()] { self->stop_listening(); });
    return;
  }
  // No more datagrams are taken in; the receive loop wakes up, reports
  // port_closed and closes the socket once the replies queued so far are out.
  open_ = false;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace zolmar::platform
