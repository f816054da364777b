/*
 * Keeps a Socket.IO connection to the service and turns its transaction events into calls of
 * virtual hooks that a derived class overrides. connect opens the connection, or extends it when
 * it is already open, and a timer closes it once the lifetime runs out. Interest in a transaction
 * is announced by emitting its channel name, and parse_tid recovers the ID from an event's
 * content. Client callbacks and the timer hold a plain `this`, so both are dropped before the
 * object goes.
 */
#include "second_factor/zolmar_events_subscriber.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "logging/logger.hpp"

namespace zolmar {

namespace sio = platform::socketio;

namespace {

// The callback shares ownership of the logger, which therefore lives as long as the callback does.
sio::SocketIOClient::Diagnostics diagnostics_for(bool debug) {
  if (!debug) {
    return {};
  }
  auto log = std::make_shared<Logger>(ZolmarEventsSubscriber::LOGGER_NAME);
  return [log](const std::string& line) { log->info_flat(line); };
}

// Throws on a malformed event, so a hook is never called without a content text.
std::string event_content(const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) {
    throw std::invalid_argument("transaction event without a content text");
  }
  return args[0].get<std::string>();
}

// A reference, not a copy: the msg comes from outside and a copy would
// recurse as deep as it is nested.
const nlohmann::json& event_msg(const nlohmann::json& args) {
  // Static so that the reference returned for an event without a second argument stays valid after
  // the return.
  static const nlohmann::json none;
  return args.is_array() && args.size() > 1 ? args[1] : none;
}

}  // namespace

ZolmarEventsSubscriber::ZolmarEventsSubscriber(boost::asio::any_io_executor loop,
                                               sio::SocketIOClientOptions options,
                                               std::shared_ptr<platform::TimerFactory> timers,
                                               platform::Duration socket_lifetime, bool debug)
    : timers_(std::move(timers)), socket_lifetime_(socket_lifetime) {
  // Overrides whatever path the caller put in the options.
  options.path = SOCKET_PATH;
  client_ = std::make_unique<sio::SocketIOClient>(std::move(loop), std::move(options),
                                                  diagnostics_for(debug));
  client_->on_disconnect([this](const std::string&) { on_disconnect(); });
  client_->on("transactionConfirmed", [this](const nlohmann::json& args) {
    on_transaction_confirmed(event_content(args), event_msg(args));
  });
  client_->on("transactionDenied", [this](const nlohmann::json& args) {
    on_transaction_denied(event_content(args), event_msg(args));
  });
  client_->on("transactionExpired", [this](const nlohmann::json& args) {
    on_transaction_expired(event_content(args), event_msg(args));
  });
}

// The derived part is already destroyed here, so a hook called from now on would reach the
// throwing base versions.
ZolmarEventsSubscriber::~ZolmarEventsSubscriber() {
  stop_events();
}

// Can be called repeatedly. Afterwards connected() is false and emitting throws, and connect must
// not be called because it dereferences client_.
void ZolmarEventsSubscriber::stop_events() {
  client_.reset();
  if (disconnect_task_ && disconnect_task_->active()) {
    disconnect_task_->cancel();
  }
}

bool ZolmarEventsSubscriber::connected() const {
  return client_ && client_->connected();
}

boost::asio::awaitable<void> ZolmarEventsSubscriber::connect() {
  // An open connection with a running timer only gets its lifetime renewed; on_connect is not
  // called again.
  if (client_->connected() && disconnect_task_ && disconnect_task_->active()) {
    disconnect_task_->reset(socket_lifetime_);
    co_return;
  }
  // The client makes concurrent callers wait for one opening attempt.
  co_await client_->async_connect(boost::asio::use_awaitable);
  on_connect();
  // Callers that waited for the same opening each get here. Cancelling the earlier timer leaves
  // one armed, so an older deadline cannot close the connection early.
  if (disconnect_task_ && disconnect_task_->active()) {
    disconnect_task_->cancel();
  }
  disconnect_task_ = timers_->call_later(socket_lifetime_, [this] { disconnect(); });
}

void ZolmarEventsSubscriber::disconnect() {
  if (client_) {
    client_->close();
  }
  on_disconnect();
}

void ZolmarEventsSubscriber::subscribe(const std::string& tid) {
  emit_channel("subscribe", tid);
}

void ZolmarEventsSubscriber::unsubscribe(const std::string& tid) {
  emit_channel("unsubscribe", tid);
}

void ZolmarEventsSubscriber::emit_channel(const char* event, const std::string& tid) {
  if (!client_) {
    throw std::logic_error("events connection already stopped");
  }
  // The payload is an array holding one object, whose "channel" is the prefix followed by the ID.
  client_->emit(event, nlohmann::json::array({{{"channel", CHANNEL_PREFIX + tid}}}));
}

// Takes the text between the first two dots. For "a.b7.c" the dots are at 1 and 4, so two
// characters from position 2 give "b7"; "a.b7" gives the same, and "a." gives an empty ID.
std::string ZolmarEventsSubscriber::parse_tid(const std::string& content) {
  auto first = content.find('.');
  if (first == std::string::npos) {
    throw std::out_of_range("event content without a transaction ID: no \".\" in it");
  }
  auto second = content.find('.', first + 1);
  return content.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
}

// This and the hooks below throw so that a missing override shows up at the first call.
void ZolmarEventsSubscriber::on_connect() {
  throw std::logic_error("on_connect not implemented");
}
void ZolmarEventsSubscriber::on_disconnect() {
  throw std::logic_error("on_disconnect not implemented");
}
void ZolmarEventsSubscriber::on_transaction_confirmed(const std::string&, const nlohmann::json&) {
  throw std::logic_error("on_transaction_confirmed not implemented");
}
void ZolmarEventsSubscriber::on_transaction_denied(const std::string&, const nlohmann::json&) {
  throw std::logic_error("on_transaction_denied not implemented");
}
void ZolmarEventsSubscriber::on_transaction_expired(const std::string&, const nlohmann::json&) {
  throw std::logic_error("on_transaction_expired not implemented");
}

}  // namespace zolmar
