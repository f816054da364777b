#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zolmar {

namespace platform {
class UdpPort;
}

// Where the replies of a listener go. `send` may be called from any thread;
// `encode` runs on the loop thread and its datagram is written there, in the
// order the sends were made.
class ReplyTransport {
 public:
  virtual ~ReplyTransport() = default;
  virtual void send(std::function<std::string()> encode, const std::string& host,
                    std::uint16_t port) = 0;
};

// The listener's UDP port on the event loop.
class UdpReplyTransport : public ReplyTransport {
 public:
  UdpReplyTransport(boost::asio::any_io_executor loop, std::shared_ptr<platform::UdpPort> port);
  void send(std::function<std::string()> encode, const std::string& host,
            std::uint16_t port) override;

 private:
  boost::asio::any_io_executor loop_;
  std::shared_ptr<platform::UdpPort> port_;
};

}  // namespace zolmar
