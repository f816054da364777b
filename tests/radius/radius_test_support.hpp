/*
 * Gives RADIUS tests a dictionary, a ready Access-Request and a transport that keeps replies in
 * memory, so that a test can decode the bytes a transporter would have put on the network.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/reply_transport.hpp"

namespace zolmar::testing {

inline std::shared_ptr<const platform::radius::Dictionary> shared_test_dictionary() {
  // The static is loaded once, at the first call, and later calls share the same object.
  static const auto dictionary = std::make_shared<const platform::radius::Dictionary>(
      platform::radius::Dictionary::load(ZOLMAR_SOURCE_DIR "/resources/dictionary"));
  return dictionary;
}

// The reference outlives the temporary pointer because the static keeps its own share.
inline const platform::radius::Dictionary& test_dictionary() {
  return *shared_test_dictionary();
}

// An Access-Request as a RADIUS client would build it.
inline platform::radius::Packet access_request(const std::string& secret,
                                               const std::string& username,
                                               const std::string& password,
                                               std::uint8_t identifier = 7) {
  namespace radius = platform::radius;
  radius::Packet packet(test_dictionary(), radius::ACCESS_REQUEST, identifier,
                        radius::random_authenticator(), secret);
  if (!username.empty())
    packet.add("User-Name", username);
  // Hiding depends on the secret and the request's authenticator, so the packet has to exist
  // first. An empty password leaves the attribute out.
  if (!password.empty())
    packet.add("User-Password", radius::hide_password(packet, password));
  return packet;
}

// Captures the datagrams a transporter sends, encoding them at once.
class RecordingTransport : public ReplyTransport {
 public:
  struct Sent {
    std::string datagram;
    std::string host;
    std::uint16_t port;
  };

  void send(std::function<std::string()> encode, const std::string& host,
            std::uint16_t port) override {
    // Encoding runs before the lock is taken, so an encode that throws records nothing.
    std::string datagram = encode();
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(datagram), host, port});
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

}  // namespace zolmar::testing
