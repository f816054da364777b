/*
 * Carries LDAP requests and answers over one TCP connection, putting TLS in place first when the
 * options ask for it. LdapConnection is a thin owner that checks answers and closes its session
 * when destroyed; LdapSession does the work. A request passes the gate, gets a message id and an
 * entry in pending_, and joins outbox_, which write_loop empties. read_loop cuts incoming bytes
 * into frames, and dispatch finds the entry by id and completes it. Transport and protocol
 * failures end in shut_down, which fails whoever still waits. The session state has no lock, so
 * its coroutines and calls must not run in parallel.
 */
#include "platform/ldap/ldap_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <variant>

#include "platform/completion.hpp"
#include "platform/connect_tcp.hpp"
#include "platform/duration_text.hpp"
#include "platform/ldap/ber.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/net/client_stream.hpp"
#include "platform/run_within.hpp"

namespace zolmar::platform::ldap {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// A search that streams more than this many bytes of entries is cut off: a
// password check expects one entry.
constexpr std::size_t MAX_SEARCH_BYTES = 8 * 1024 * 1024;

}  // namespace

// The shared state of one connection: transport, TLS gate, pending
// operations, the queue of requests with its one writer, and the reader that
// dispatches answers. Coroutines working on it hold a shared_ptr, so it lives
// until the last one ends.
class LdapSession : public std::enable_shared_from_this<LdapSession> {
 public:
  LdapSession(asio::any_io_executor executor, LdapConnectionOptions options, tcp::socket socket)
      : executor_(std::move(executor)), options_(std::move(options)), stream_(std::move(socket)) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // session. Call it once, before any operation, since nothing else opens the gate.
  void start() {
    if (options_.transport == LdapTransport::plain) {
      open_gate();
      return;
    }
    asio::co_spawn(executor_, establish_tls(shared_from_this()), asio::detached);
  }

  // Throws the TLS failure, or why the connection closed.
  awaitable<void> wait_gate() {
    co_await tls_ready_.wait();
    // A gate that has opened stays open, so a connection that closed later is noticed only here.
    // Without this check a request would be queued on a dead session, where write_loop stops at
    // once, and would fail only by time-out.
    if (closed_)
      std::rethrow_exception(closed_error());
  }

  // What completes an operation: its one answer, or a search's done result
  // with the entries that came before it.
  struct Answer {
    ServerOperation operation;
    std::vector<SearchEntry> entries;
  };
  // Tells dispatch which answers may complete the operation: one message of a non-search kind, or
  // a run of entries ended by a done result.
  enum class Shape { single, search };
  // Owned jointly by pending_ and the waiting exchange(), so erasing the map entry while
  // completing it does not destroy the answer being waited for.
  struct Pending {
    explicit Pending(Shape shape) : shape(shape) {}
    Shape shape;
    std::vector<SearchEntry> entries;
    // Running total of the entry contents received so far, which dispatch holds against
    // MAX_SEARCH_BYTES.
    std::size_t search_bytes = 0;
    Completion<Answer> answer;
  };

  // Sends one request and waits for the answers that complete it.
  awaitable<Answer> exchange(Shape shape, std::string_view what,
                             std::function<std::string(std::int32_t)> encode) {
    // Declared first and so destroyed last: the guard below refers to pending_, which lives inside
    // the session.
    auto self = shared_from_this();
    co_await wait_gate();
    // The clock starts after the gate, so a slow TLS set-up does not use up the operation's time.
    // Waiting in outbox_ behind other requests does count.
    const auto deadline = std::chrono::steady_clock::now() + options_.operation_timeout;
    auto id = next_message_id();
    auto pending = std::make_shared<Pending>(shape);
    // Registered before sending, so that the reader finds the entry however soon the answer comes.
    pending_[id] = pending;
    // However this ends (answer, time-out, failure, or the awaiter cancelling
    // it), the id is forgotten and a late answer to it is dropped.
    PendingGuard guard{pending_, id};
    send(encode(id), what);
    auto answer = co_await pending->answer.wait_until(deadline);
    // Only this operation fails on a time-out. The connection stays open, and other operations on
    // it carry on.
    if (!answer) {
      throw LdapTimeoutError("LDAP server did not answer the " + std::string(what) + " within " +
                             seconds_text(options_.operation_timeout));
    }
    co_return std::move(*answer);
  }

  // Erases by id rather than by iterator, because complete() or shut_down() may have removed the
  // entry already; erasing a missing id does nothing.
  struct PendingGuard {
    std::map<std::int32_t, std::shared_ptr<Pending>>& pending;
    std::int32_t id;
    ~PendingGuard() { pending.erase(id); }
  };

  awaitable<void> unbind() {
    auto self = shared_from_this();
    co_await wait_gate();
    // Completed by write_loop once the frame is written. Closing without waiting for it would
    // discard the request while it is still in outbox_.
    auto sent = std::make_shared<Completion<std::monostate>>();
    send(encode_unbind_request(next_message_id()), "unbind request", sent);
    try {
      co_await sent->wait();
    } catch (...) {
      // When the write itself failed, shut_down has already run and this changes nothing; it
      // matters when the wait ends early for another reason, such as cancellation.
      close();
      throw;
    }
    close();
  }

  void close() {
    shut_down(std::make_exception_ptr(LdapConnectionClosedError("LDAP connection closed")));
  }

  // Turns false only through shut_down. It is already true while TLS is being set up, so it does
  // not tell that the gate has opened.
  bool is_open() const { return !closed_; }

 private:
  // A request waiting for its turn on the wire. `sent`, when set, is told
  // once it is written.
  struct Outgoing {
    std::string frame;
    std::string what;
    std::shared_ptr<Completion<std::monostate>> sent;
  };

  // Runs from 1 to 0x7FFFFFFF and then starts at 1 again. Zero is left out because dispatch takes
  // message id 0 for a notice from the server that answers no request.
  std::int32_t next_message_id() {
    auto id = next_id_;
    next_id_ = next_id_ == 0x7FFFFFFF ? 1 : next_id_ + 1;
    return id;
  }

  // Falls back to a general error because rethrowing a null exception_ptr is undefined behaviour.
  std::exception_ptr closed_error() const {
    return closed_reason_
               ? closed_reason_
               : std::make_exception_ptr(LdapConnectionClosedError("LDAP connection closed"));
  }

  // Returns the error instead of throwing it, since write_loop has to store it for shut_down while
  // the TLS steps throw it.
  LdapTimeoutError overran(std::string_view what) const {
    return LdapTimeoutError("LDAP server did not complete the " + std::string(what) + " within " +
                            seconds_text(options_.operation_timeout));
  }

  // Ends the connection: the gate, if still pending, every pending
  // operation and every queued request fail with `reason`.
  void shut_down(std::exception_ptr reason) {
    // The first reason wins. Closing the transport makes the running read or write fail too, and
    // that second call must not replace the real cause with a mere consequence.
    if (!closed_) {
      closed_ = true;
      closed_reason_ = reason;
      close_transport();
    }
    tls_ready_.fail(reason);
    // Taken out of the member before anyone is told, so that a guard erasing its id, or any other
    // change to the map, cannot disturb the loop.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, operation] : pending)
      operation->answer.fail(reason);
    // Requests without `sent` need no word here: their exchange() was failed through pending_
    // above.
    auto outbox = std::move(outbox_);
    outbox_.clear();
    for (auto& request : outbox) {
      if (request.sent)
        request.sent->fail(reason);
    }
  }

  // read_loop starts only here, so during TLS set-up start_tls() is the sole reader of the stream
  // and of buffer_.
  void open_gate() {
    tls_ready_.complete({});
    asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
  }

  // What ends an exchange that overran its time: the transport closed.
  std::function<void()> closer() {
    // Holds the session weakly so that a stored callback does not prolong its life. It closes the
    // transport only; whoever called run_within then reports the time-out as the reason.
    return [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->close_transport();
    };
  }

  void close_transport() { stream_.close(); }

  // The bytes are viewed, not copied, so the caller must keep them alive until the write has
  // ended.
  awaitable<net::ClientStream::Outcome> write_all(std::string_view bytes) {
    return stream_.write(asio::buffer(bytes));
  }

  // One LDAPMessage off the transport; throws LdapProtocolError for bad
  // framing and LdapConnectionClosedError when the connection ends.
  awaitable<std::string> read_frame() {
    for (;;) {
      // Looks at the buffer before reading, because one read may bring several messages. With 20
      // bytes buffered and a first message of 14, this returns the 14 and leaves 6 for the next
      // call. While the header is incomplete the size is empty and more is read.
      if (auto size = ber_frame_size(buffer_); size && buffer_.size() >= *size) {
        std::string frame = buffer_.substr(0, *size);
        buffer_.erase(0, *size);
        co_return frame;
      }
      char chunk[4096];
      auto [ec, count] = co_await stream_.read_some(asio::buffer(chunk));
      if (ec) {
        // A peer that drops TCP without a TLS close_notify shows up as stream_truncated; it is
        // reported like an ordinary end of the connection.
        throw LdapConnectionClosedError(ec == asio::error::eof ||
                                                ec == asio::ssl::error::stream_truncated
                                            ? std::string("LDAP server closed the connection")
                                            : "LDAP connection failed: " + ec.message());
      }
      buffer_.append(chunk, count);
    }
  }

  // Queues a request behind the others; only after the gate has opened, so
  // the one writer never sends in the clear what belongs behind TLS.
  void send(std::string frame, std::string_view what,
            std::shared_ptr<Completion<std::monostate>> sent = nullptr) {
    outbox_.push_back(Outgoing{std::move(frame), std::string(what), std::move(sent)});
    // A running writer picks up the new request in its own loop. A second one would interleave
    // writes on the stream.
    if (writing_)
      return;
    // Set before the coroutine is spawned, so a further send() made before it first runs does not
    // start another.
    writing_ = true;
    asio::co_spawn(executor_, write_loop(shared_from_this()), asio::detached);
  }

  // Writes the queued requests in order, each within the operation timeout.
  // A failed or overrunning write ends the connection.
  static awaitable<void> write_loop(std::shared_ptr<LdapSession> self) {
    while (!self->outbox_.empty() && !self->closed_) {
      // Moved into a local first: the write refers to its frame, and shut_down may clear outbox_
      // while that write is still going on.
      auto request = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      std::exception_ptr failure;
      try {
        const auto written = co_await run_within(self->options_.operation_timeout,
                                                 self->write_all(request.frame), self->closer());
        // An empty optional means the time ran out; a present one carries the outcome of the
        // write, which may itself be an error.
        if (!written) {
          failure = std::make_exception_ptr(self->overran(request.what));
        } else if (const auto& [ec, count] = *written; ec) {
          failure = std::make_exception_ptr(LdapConnectionClosedError(
              "Sending the LDAP " + request.what + " failed: " + ec.message()));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        self->shut_down(failure);
        // This request has already left outbox_, so shut_down could not reach it and its waiter
        // must be told here.
        if (request.sent)
          request.sent->fail(failure);
        break;
      }
      if (request.sent)
        request.sent->complete({});
    }
    // Nothing suspends between the last look at outbox_ and this line, so a request cannot slip in
    // unseen by both this writer and send().
    self->writing_ = false;
  }

  // The TLS gate: TLS handshake (ldaps) or StartTLS exchange and switch to
  // TLS (start_tls). No other request is queued until it opens.
  static awaitable<void> establish_tls(std::shared_ptr<LdapSession> self) {
    try {
      if (!self->options_.tls_context)
        throw LdapTlsError("No TLS settings for the LDAP connection");
      if (self->options_.transport == LdapTransport::start_tls)
        co_await self->start_tls();
      co_await self->handshake();
      self->open_gate();
    } catch (const LdapError&) {
      // Errors of the LDAP kinds keep their type, so a time-out or a closed connection stays
      // recognisable. Other exceptions are wrapped as LdapTlsError below.
      self->shut_down(std::current_exception());
    } catch (const std::exception& error) {
      self->shut_down(
          std::make_exception_ptr(LdapTlsError(std::string("TLS set-up failed: ") + error.what())));
    }
  }

  awaitable<void> start_tls() {
    auto id = next_message_id();
    auto request = encode_extended_request(id, START_TLS_OID);
    // Written straight to the stream, not through send(), because the gate is still shut. The
    // write, the read of the answer and the handshake each get the full timeout: with 10 seconds,
    // set-up may take up to 30.
    const auto written =
        co_await run_within(options_.operation_timeout, write_all(request), closer());
    if (!written)
      throw overran("StartTLS request");
    if (const auto& [ec, count] = *written; ec) {
      throw LdapConnectionClosedError("Sending the LDAP StartTLS request failed: " + ec.message());
    }
    const auto frame = co_await run_within(options_.operation_timeout, read_frame(), closer());
    if (!frame) {
      throw LdapTimeoutError("LDAP server did not answer the StartTLS request within " +
                             seconds_text(options_.operation_timeout));
    }
    auto message = decode_server_message(*frame);
    auto* response = std::get_if<ExtendedResponse>(&message.operation);
    // No other request has been sent yet, so the only message that fits here is an extended
    // response with this very id.
    if (message.message_id != id || response == nullptr) {
      throw LdapProtocolError("LDAP server sent something other than the StartTLS response");
    }
    if (!response->result.ok()) {
      throw LdapTlsError(
          "LDAP server refused StartTLS: " + result_code_text(response->result.result_code) +
          (response->result.diagnostic_message.empty()
               ? std::string()
               : ": " + response->result.diagnostic_message));
    }
    // read_frame() may have taken in bytes beyond the response. Left in buffer_, they would later
    // be parsed by read_loop as if they had arrived under TLS.
    if (!buffer_.empty()) {
      throw LdapProtocolError("LDAP server sent data in the clear after accepting StartTLS");
    }
  }

  awaitable<void> handshake() {
    const auto ec =
        co_await run_within(options_.operation_timeout,
                            stream_.start_tls(*options_.tls_context, options_.host), closer());
    // `!ec` asks whether the optional is empty, meaning the time ran out; `*ec` below is the error
    // code of a handshake that did end.
    if (!ec)
      throw overran("TLS handshake");
    if (*ec) {
      // "certificate verify failed" alone does not say what to mend.
      const std::string verify = stream_.verify_failure();
      // A text from verify_failure() is also what marks the error as a rejected certificate;
      // without one it counts as some other handshake failure.
      throw LdapTlsError("TLS handshake with the LDAP server failed: " + ec->message() +
                             (verify.empty() ? std::string() : " (" + verify + ")"),
                         !verify.empty());
    }
  }

  static awaitable<void> read_loop(std::shared_ptr<LdapSession> self) {
    try {
      while (!self->closed_) {
        auto frame = co_await self->read_frame();
        self->dispatch(decode_server_message(frame));
      }
    } catch (...) {
      // Nobody awaits this detached coroutine, so an exception leaving it would be lost and the
      // pending operations would learn of the failure only by time-out. After a local close() the
      // read fails as well, and shut_down keeps the earlier reason.
      self->shut_down(std::current_exception());
    }
  }

  // Throwing from here ends the whole connection through read_loop, not just the one operation,
  // because a server that breaks the protocol cannot be followed any further.
  void dispatch(ServerMessage message) {
    if (message.message_id == 0) {
      // Unsolicited notification: the server is about to drop the connection.
      std::string text = "LDAP server ended the connection";
      if (auto* notice = std::get_if<ExtendedResponse>(&message.operation)) {
        if (!notice->result.diagnostic_message.empty())
          text += ": " + notice->result.diagnostic_message;
      }
      throw LdapConnectionClosedError(text);
    }
    auto found = pending_.find(message.message_id);
    if (found == pending_.end())
      return;  // answer to an operation that timed out
    auto& pending = *found->second;
    // Only search results are refused here. Whether the answer is of the right kind, a
    // BindResponse for a bind, is checked by the caller of exchange().
    if (pending.shape == Shape::single) {
      if (std::holds_alternative<SearchResultEntry>(message.operation) ||
          std::holds_alternative<SearchResultReference>(message.operation) ||
          std::holds_alternative<SearchResultDone>(message.operation)) {
        throw LdapProtocolError("LDAP server sent a search result to a non-search request");
      }
      complete(found, Answer{std::move(message.operation), {}});
      return;
    }
    if (auto* entry = std::get_if<SearchResultEntry>(&message.operation)) {
      // Counts names and values, not the BER around them. An entry with a 20-byte dn and the
      // attribute "mail" with values of 15 and 16 bytes adds 4 + 15 + 16 + 20 = 55. The total is
      // tested before the entry is stored, and exactly MAX_SEARCH_BYTES still passes.
      for (const auto& attribute : entry->entry.attributes) {
        pending.search_bytes += attribute.type.size();
        for (const auto& value : attribute.values)
          pending.search_bytes += value.size();
      }
      pending.search_bytes += entry->entry.dn.size();
      if (pending.search_bytes > MAX_SEARCH_BYTES) {
        throw LdapProtocolError("LDAP search result exceeds " + std::to_string(MAX_SEARCH_BYTES) +
                                " bytes");
      }
      pending.entries.push_back(std::move(entry->entry));
    } else if (std::holds_alternative<SearchResultDone>(message.operation)) {
      // A reference matches none of these branches and is dropped without ending the search.
      complete(found, Answer{std::move(message.operation), std::move(pending.entries)});
    } else if (!std::holds_alternative<SearchResultReference>(message.operation)) {
      throw LdapProtocolError("LDAP server sent a non-search answer to a search request");
    }
  }

  void complete(std::map<std::int32_t, std::shared_ptr<Pending>>::iterator found, Answer answer) {
    // Copied out first, because erasing the map entry gives up the map's share of the object. Any
    // use of `found` after the erase would be invalid.
    auto pending = found->second;
    pending_.erase(found);
    pending->answer.complete(std::move(answer));
  }

  asio::any_io_executor executor_;
  LdapConnectionOptions options_;
  net::ClientStream stream_;
  // Bytes received but not yet returned as a frame. They carry over from start_tls() to read_loop,
  // which is why start_tls() insists that none are left.
  std::string buffer_;

  // Opens once TLS is up (at once for plain LDAP); fails with the TLS
  // failure, or with why the connection closed before.
  Completion<std::monostate> tls_ready_;

  std::deque<Outgoing> outbox_;
  // True from the moment send() spawns write_loop until that loop ends, so at most one writer
  // exists.
  bool writing_ = false;

  bool closed_ = false;
  // Set together with closed_ and never replaced, so later operations fail with the original
  // cause.
  std::exception_ptr closed_reason_;

  std::int32_t next_id_ = 1;
  std::map<std::int32_t, std::shared_ptr<Pending>> pending_;
};

awaitable<LdapConnection> LdapConnection::connect(asio::any_io_executor executor,
                                                  LdapConnectionOptions options) {
  // The options are moved into the session only after this has finished with the host name.
  auto socket = co_await connect_tcp(executor, options.host, options.port, options.connect_timeout);
  auto session = std::make_shared<LdapSession>(executor, std::move(options), std::move(socket));
  session->start();
  co_return LdapConnection(std::move(session));
}

LdapConnection::LdapConnection(std::shared_ptr<LdapSession> session)
    : session_(std::move(session)) {}
// Leaves the source without a session; its operations then throw LdapConnectionClosedError and its
// destructor has nothing to close.
LdapConnection::LdapConnection(LdapConnection&&) noexcept = default;
LdapConnection& LdapConnection::operator=(LdapConnection&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer alone would not end the old connection, since its read_loop holds a
    // shared_ptr of its own. The destructor closes explicitly for the same reason.
    if (session_)
      session_->close();
    session_ = std::move(other.session_);
  }
  return *this;
}
LdapConnection::~LdapConnection() {
  if (session_)
    session_->close();
}

// Operations keep the returned pointer in a local, so the session outlives an LdapConnection
// destroyed or moved while they are suspended.
std::shared_ptr<LdapSession> LdapConnection::session() const {
  if (!session_)
    throw LdapConnectionClosedError("LDAP connection closed");
  return session_;
}

awaitable<void> LdapConnection::wait_tls_ready() {
  auto session = this->session();
  co_await session->wait_gate();
}

awaitable<LdapResult> LdapConnection::bind(std::string dn, std::string password) {
  // Checked before the session is fetched, so an empty password is reported as such even on a
  // closed connection.
  if (password.empty()) {
    throw LdapEmptyPasswordError("Refusing an LDAP bind with an empty password");
  }
  auto session = this->session();
  // The lambda may refer to dn and password because both live in this coroutine's frame until
  // exchange() has returned.
  auto answer = co_await session->exchange(
      LdapSession::Shape::single, "bind request",
      [&](std::int32_t id) { return encode_bind_request(id, dn, password); });
  auto* response = std::get_if<BindResponse>(&answer.operation);
  if (response == nullptr)
    throw LdapProtocolError("LDAP server answered a bind with another operation");
  co_return std::move(response->result);
}

awaitable<void> LdapConnection::simple_bind(std::string dn, std::string password) {
  auto result = co_await bind(std::move(dn), std::move(password));
  if (!result.ok())
    throw LdapResultError(result.result_code, std::move(result.diagnostic_message));
}

// Builds its own request instead of calling bind(), which refuses the empty password that this
// case needs.
awaitable<LdapResult> LdapConnection::anonymous_bind() {
  auto session = this->session();
  auto answer =
      co_await session->exchange(LdapSession::Shape::single, "bind request",
                                 [](std::int32_t id) { return encode_bind_request(id, "", ""); });
  auto* response = std::get_if<BindResponse>(&answer.operation);
  if (response == nullptr)
    throw LdapProtocolError("LDAP server answered a bind with another operation");
  co_return std::move(response->result);
}

awaitable<SearchResult> LdapConnection::search(SearchRequest request) {
  auto session = this->session();
  auto answer = co_await session->exchange(
      LdapSession::Shape::search, "search request",
      [&](std::int32_t id) { return encode_search_request(id, request); });
  // The reader completes a search only with its done result.
  co_return SearchResult{std::move(std::get<SearchResultDone>(answer.operation).result),
                         std::move(answer.entries)};
}

awaitable<void> LdapConnection::unbind() {
  auto session = this->session();
  co_await session->unbind();
}

void LdapConnection::close() {
  if (session_)
    session_->close();
}

bool LdapConnection::is_open() const {
  return session_ && session_->is_open();
}

}  // namespace zolmar::platform::ldap
