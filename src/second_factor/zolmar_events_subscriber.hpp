#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/duration.hpp"
#include "platform/socketio/socketio_client.hpp"
#include "platform/timer_factory.hpp"

namespace zolmar {

// Holds the Socket.IO connection on which the second-factor service reports
// how each transaction ended. One channel per transaction is subscribed and
// unsubscribed; the service's three transaction events and the connection's
// own connect and disconnect go to five hooks that a subclass overrides.
//
// The connection opens on demand (`connect`) and closes `socket_lifetime`
// after the last `connect`. Everything runs on the loop: the calls,
// the lifetime timer and the hooks, which the connection runs from there.
class ZolmarEventsSubscriber {
 public:
  static constexpr const char* SOCKET_PATH = "/ws/socket.io";
  static constexpr const char* CHANNEL_PREFIX = "transactionConfirmation.";
  static constexpr const char* LOGGER_NAME = "zolmar.src.auth.zolmar_events_subscriber";

  // options.url is the service base address; its path is set to SOCKET_PATH.
  // With `debug` on, the client's diagnostic lines go to LOGGER_NAME at info.
  ZolmarEventsSubscriber(boost::asio::any_io_executor loop,
                         platform::socketio::SocketIOClientOptions options,
                         std::shared_ptr<platform::TimerFactory> timers,
                         platform::Duration socket_lifetime, bool debug = false);
  virtual ~ZolmarEventsSubscriber();
  ZolmarEventsSubscriber(const ZolmarEventsSubscriber&) = delete;
  ZolmarEventsSubscriber& operator=(const ZolmarEventsSubscriber&) = delete;

  // Loop. Opens the connection unless it is open (concurrent calls
  // share one opening attempt) and (re)arms the lifetime timer. An opening
  // that fails is rethrown here and leaves the lifetime timer as it was.
  // Virtual so tests can script the opening.
  virtual boost::asio::awaitable<void> connect();

  // Loop. Closes the connection, then runs on_disconnect(). The
  // lifetime timer is left alone.
  virtual void disconnect();

  // Loop. Throw the Socket.IO client's error when no connection is open.
  virtual void subscribe(const std::string& tid);
  virtual void unsubscribe(const std::string& tid);

  bool connected() const;

  // The transaction ID in an event's content: its second dot-separated piece.
  // Throws std::out_of_range when the content holds no dot.
  static std::string parse_tid(const std::string& content);

 protected:
  virtual void on_connect();
  virtual void on_disconnect();
  virtual void on_transaction_confirmed(const std::string& content, const nlohmann::json& msg);
  virtual void on_transaction_denied(const std::string& content, const nlohmann::json& msg);
  virtual void on_transaction_expired(const std::string& content, const nlohmann::json& msg);

  // Closes the connection, so no hook runs afterwards. A subclass calls it
  // first thing in its destructor; repeatable.
  void stop_events();

 private:
  void emit_channel(const char* event, const std::string& tid);

  std::unique_ptr<platform::socketio::SocketIOClient> client_;
  std::shared_ptr<platform::TimerFactory> timers_;
  platform::Duration socket_lifetime_;
  std::shared_ptr<platform::TimerHandle> disconnect_task_;
};

}  // namespace zolmar
