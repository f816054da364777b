/*
 * Drives an LDAP client connection over loopback sockets against a scripted peer in the same
 * process, checking how answers are matched to requests, when credentials are held back, and how
 * refusals, silence, broken answers and abandoned waits end. Client and peer share one io_context
 * on one thread, so neither moves unless run_on() or collect() is turning the loop. A fixture test
 * calls serve() first, then connect(), runs its operations, lets the connection end, and calls
 * collect() last, because a script that reads until the client closes can finish only then.
 */
#include "platform/ldap/ldap_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/connect_attempt_error.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/scripted_peer.hpp"

namespace zolmar::platform::ldap {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::PeerMessage;
using testing::result_message;
using testing::run_on;
using testing::ScriptedPeer;
namespace asio = boost::asio;

// Each tag octet is the application class bit 0x40, plus 0x20 when the operation is constructed,
// plus the operation number: a search request is 0x40 + 0x20 + 3 = 0x63. Unbind has no content to
// nest, so it lacks the 0x20 and is 0x42.
constexpr std::uint8_t BIND_REQUEST = 0x60;
constexpr std::uint8_t BIND_RESPONSE = 0x61;
constexpr std::uint8_t UNBIND_REQUEST = 0x42;
constexpr std::uint8_t SEARCH_REQUEST = 0x63;
constexpr std::uint8_t SEARCH_RESULT_DONE = 0x65;
constexpr std::uint8_t EXTENDED_REQUEST = 0x77;
constexpr std::uint8_t EXTENDED_RESPONSE = 0x78;

class LdapConnectionTest : public ::testing::Test {
 protected:
  // Both timeouts stay below the 20 second limit of run_on(), so a stuck operation reports its own
  // timeout before the helper gives up. The port comes from the peer's listener, which is already
  // bound when a test body starts.
  LdapConnectionOptions options(LdapTransport transport = LdapTransport::plain) {
    LdapConnectionOptions options;
    options.host = "127.0.0.1";
    options.port = peer_.port();
    options.transport = transport;
    options.connect_timeout = std::chrono::seconds(5);
    options.operation_timeout = std::chrono::seconds(5);
    options.tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    return options;
  }

  LdapConnection connect(LdapConnectionOptions connection_options) {
    // The optional carries the connection out of a coroutine that itself returns nothing. The
    // reference captures hold because run_on() keeps the lambda and does not return normally until
    // the coroutine has finished.
    std::optional<LdapConnection> connection;
    run_on(io_, [&]() -> asio::awaitable<void> {
      connection.emplace(co_await LdapConnection::connect(io_.get_executor(), connection_options));
    });
    return std::move(*connection);
  }

  // Runs the peer's script alongside the test; collect() waits for its end.
  // The script is kept here: its coroutine reads its captures through it.
  void serve(std::function<asio::awaitable<void>()> script) {
    // Store the script before calling it, so that the coroutine refers to the stored copy and not
    // to the parameter, which dies on return. A second serve() overwrites that copy, so the
    // earlier script must have been collected by then.
    peer_script_ = std::move(script);
    peer_done_ = asio::co_spawn(io_, peer_script_(), asio::use_future);
  }
  void collect() {
    run_on(io_, [&]() -> asio::awaitable<void> { co_return; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A zero wait only polls the future. Blocking on it would hang, since the script advances on
    // this very thread.
    while (peer_done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A fatal assertion returns from collect() alone; the calling test carries on after it.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "peer script did not finish";
      // An io_context that ran out of work stays stopped, and run_one_for() would return at once
      // without this restart.
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    // Rethrows whatever escaped the script, so an exception on the peer's side fails the test too.
    peer_done_.get();
  }

  // Reads until the client closes; returns every message it sent.
  asio::awaitable<std::vector<PeerMessage>> drain() {
    std::vector<PeerMessage> messages;
    // The loop ends on nullopt, which read_message() gives once the client has closed. A test
    // whose script drains must therefore unbind or close before it calls collect().
    while (auto message = co_await peer_.read_message())
      messages.push_back(std::move(*message));
    co_return messages;
  }

  // Must stay ahead of peer_, whose acceptor and socket are built on it. Members are destroyed in
  // reverse order, so the sockets go before their context.
  asio::io_context io_;
  ScriptedPeer peer_{io_};
  std::function<asio::awaitable<void>()> peer_script_;
  std::future<void> peer_done_;
};

TEST_F(LdapConnectionTest, MatchesAnswersToRequestsByMessageId) {
  // Filled by the script through a reference, so it is complete only after collect() has returned.
  std::vector<PeerMessage> rest;
  serve([&]() -> asio::awaitable<void> {
    co_await peer_.accept();
    auto search = co_await peer_.read_message();
    auto bind = co_await peer_.read_message();
    // The script counts on the search arriving first, which is the order of the two operands of &&
    // further down.
    EXPECT_EQ(search->operation_tag, SEARCH_REQUEST);
    EXPECT_EQ(bind->operation_tag, BIND_REQUEST);
    EXPECT_NE(search->message_id, bind->message_id);
    // Answer the later request first; send the entry in pieces; interleave
    // a reference and an answer to an id nobody asked for.
    co_await peer_.write(result_message(bind->message_id, BIND_RESPONSE, 0));
    BerWriter entry;
    auto message = entry.begin(ber_tag::SEQUENCE);
    entry.integer(search->message_id);
    auto operation = entry.begin(0x64);
    entry.octet_string("uid=alice,dc=example,dc=com");
    // Opening and closing the SEQUENCE at once writes an empty attribute list, leaving an entry
    // that has only its name.
    entry.end(entry.begin(ber_tag::SEQUENCE));
    entry.end(operation);
    entry.end(message);
    co_await peer_.write_in_pieces(entry.take());
    BerWriter reference;
    message = reference.begin(ber_tag::SEQUENCE);
    reference.integer(search->message_id);
    // The reference carries the search's id and arrives between the entry and the final result. It
    // must neither end the search nor be counted as an entry, hence the single entry expected
    // below.
    operation = reference.begin(0x73);
    reference.octet_string("ldap://elsewhere/");
    reference.end(operation);
    reference.end(message);
    co_await peer_.write(reference.take());
    // No request had id 999. Both operations must still succeed after this answer, so it may not
    // disturb the connection.
    co_await peer_.write(result_message(999, BIND_RESPONSE, 0));
    co_await peer_.write(result_message(search->message_id, SEARCH_RESULT_DONE, 0));
    rest = co_await drain();
  });

  auto connection = connect(options());
  SearchRequest request;
  request.base_dn = "dc=example,dc=com";
  request.filter = Filter::equality("uid", "alice");
  // The && operator runs both operations at once over the one connection and yields their two
  // results as a tuple once both are done.
  auto [search, bind] = run_on(
      io_, [&] { return connection.search(request) && connection.bind("cn=admin", "secret"); });
  EXPECT_TRUE(bind.ok());
  EXPECT_TRUE(search.done.ok());
  ASSERT_EQ(search.entries.size(), 1u);
  EXPECT_EQ(search.entries[0].dn, "uid=alice,dc=example,dc=com");

  run_on(io_, [&] { return connection.unbind(); });
  EXPECT_FALSE(connection.is_open());
  collect();
  // Everything after the two requests is in here, so one message means that the reference and the
  // stray answer made the client send nothing.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].operation_tag, UNBIND_REQUEST);
}

TEST_F(LdapConnectionTest, EmptyPasswordIsRefusedBeforeAnythingIsSent) {
  std::vector<PeerMessage> received;
  serve([&]() -> asio::awaitable<void> {
    co_await peer_.accept();
    // Takes the first message that arrives, whatever it is. Had a refused bind been sent, it would
    // land here and fail the byte comparison at the end.
    auto anonymous = co_await peer_.read_message();
    received.push_back(*anonymous);
    co_await peer_.write(result_message(anonymous->message_id, BIND_RESPONSE, 0));
    for (auto& message : co_await drain())
      received.push_back(std::move(message));
  });

  auto connection = connect(options());
  // The refusals must come before a message id is taken. If one of these two calls used up id 1,
  // the anonymous bind would go out as 2 and its bytes would differ.
  EXPECT_THROW(run_on(io_, [&] { return connection.bind("uid=alice,dc=example,dc=com", ""); }),
               LdapEmptyPasswordError);
  EXPECT_THROW(run_on(io_, [&] { return connection.simple_bind("uid=alice", ""); }),
               LdapEmptyPasswordError);
  EXPECT_TRUE(run_on(io_, [&] { return connection.anonymous_bind(); }).ok());
  run_on(io_, [&] { return connection.unbind(); });
  collect();

  // Only the anonymous bind and the unbind went out, with ids 1 and 2.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, encode_bind_request(1, "", ""));
  EXPECT_EQ(received[1].bytes, encode_unbind_request(2));
}

TEST_F(LdapConnectionTest, RefusedStartTlsFailsEveryWaitingOperationAndSendsNothingElse) {
  // With its expiry at the far end of the clock, the timer works as a signal: the script waits on
  // it until cancel() is called. as_tuple hands the resulting error back as a value, so the
  // cancelled wait does not throw inside the script.
  asio::steady_timer release(io_, asio::steady_timer::time_point::max());
  std::vector<PeerMessage> received;
  serve([&]() -> asio::awaitable<void> {
    co_await peer_.accept();
    auto start_tls = co_await peer_.read_message();
    received.push_back(*start_tls);
    // Hold the answer until the operations below are waiting on the gate.
    co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
    // Code 2 and this text both come back in the message that expect_refused compares.
    co_await peer_.write(result_message(start_tls->message_id, EXTENDED_RESPONSE, 2, "no TLS"));
    for (auto& message : co_await drain())
      received.push_back(std::move(message));
  });

  auto connection = connect(options(LdapTransport::start_tls));
  SearchRequest request;
  auto bind = asio::co_spawn(io_, connection.bind("uid=alice", "alice-pass"), asio::use_future);
  auto search = asio::co_spawn(io_, connection.search(request), asio::use_future);
  auto unbind = asio::co_spawn(io_, connection.unbind(), asio::use_future);
  // This empty coroutine is spawned after the three operations, so turning the loop until it
  // finishes also gives them their start before the answer is released.
  run_on(io_, [&]() -> asio::awaitable<void> { co_return; });
  release.cancel();

  EXPECT_THROW(run_on(io_, [&] { return connection.wait_tls_ready(); }), LdapTlsError);
  // The futures below are filled only while the loop turns, and get() blocks without turning it,
  // so collect() has to come first.
  collect();
  // Generic because the bind and search futures hold different result types. The non-fatal failure
  // lets the second future be checked even when the first is wrong.
  auto expect_refused = [](auto& future) {
    try {
      future.get();
      ADD_FAILURE() << "operation succeeded without TLS";
    } catch (const LdapTlsError& error) {
      EXPECT_STREQ(error.what(), "LDAP server refused StartTLS: protocolError (2): no TLS");
    }
  };
  expect_refused(bind);
  expect_refused(search);
  EXPECT_THROW(unbind.get(), LdapTlsError);
  // A later operation fails the same way.
  EXPECT_THROW(run_on(io_, [&] { return connection.anonymous_bind(); }), LdapTlsError);

  // Only the StartTLS request reached the peer, so neither the bind with its password nor the
  // unbind went out in plain text.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].operation_tag, EXTENDED_REQUEST);
  EXPECT_EQ(received[0].bytes, encode_extended_request(1, START_TLS_OID));
}

TEST_F(LdapConnectionTest, SilentServerMakesTheOperationTimeOut) {
  struct Case {
    LdapTransport transport;
    const char* message;
  };
  // The text names the step that was left waiting: the bind itself, the StartTLS request ahead of
  // it, or the TLS handshake. The 0.2 seconds is the 200 ms operation timeout set in the loop.
  const Case cases[] = {
      {LdapTransport::plain, "LDAP server did not answer the bind request within 0.2 seconds"},
      {LdapTransport::start_tls,
       "LDAP server did not answer the StartTLS request within 0.2 seconds"},
      {LdapTransport::ldaps, "LDAP server did not complete the TLS handshake within 0.2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    serve([&]() -> asio::awaitable<void> {
      co_await peer_.accept();
      // Read whatever comes and never answer.
      char chunk[4096];
      for (;;) {
        // Reads raw octets because with ldaps the client sends TLS records, which read_message()
        // could not split into LDAP messages.
        auto [ec, count] = co_await peer_.socket().async_read_some(
            asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec)
          break;
      }
    });
    auto connection_options = options(c.transport);
    connection_options.operation_timeout = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto connection = connect(connection_options);
    try {
      run_on(io_, [&] { return connection.bind("uid=alice", "alice-secret-pass"); });
      ADD_FAILURE() << "bind did not time out";
    } catch (const LdapTimeoutError& error) {
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(error.kind(), "LdapTimeoutError");
    }
    // Only the lower bound is checked, so a slow machine does not fail the test. The clock started
    // before connect() and covers the wait in whichever step it falls.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    // Ends the peer's read loop, without which collect() would run into its deadline.
    connection.close();
    collect();
  }
}

TEST_F(LdapConnectionTest, MalformedOrUnexpectedAnswersFailTheOperationAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::string answer;  // bytes sent after the bind request arrives; id 1
    std::string_view kind;
  };
  // The raw answers pass their length explicitly, because a string built from a plain literal
  // stops at the first zero octet. The cut answer keeps 6 of the 14 octets that result_message()
  // builds, so its header promises more than ever arrives.
  const Case cases[] = {
      {"oversized length", std::string("\x30\x84\x7f\xff\xff\xff", 6), "LdapProtocolError"},
      {"indefinite length", std::string("\x30\x80\x02\x01\x01", 5), "LdapProtocolError"},
      {"not a SEQUENCE", std::string("\x04\x01\x61", 3), "LdapProtocolError"},
      {"inner length past the message", std::string("\x30\x05\x02\x09\x01\x61\x00", 7),
       "LdapProtocolError"},
      {"search result for a bind", result_message(1, SEARCH_RESULT_DONE, 0), "LdapProtocolError"},
      {"cut short, then closed", result_message(1, BIND_RESPONSE, 0).substr(0, 6),
       "LdapConnectionClosedError"},
      {"notice of disconnection", result_message(0, EXTENDED_RESPONSE, 52, "going down"),
       "LdapConnectionClosedError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&]() -> asio::awaitable<void> {
      co_await peer_.accept();
      co_await peer_.read_message();
      co_await peer_.write(c.answer);
      // Closing right after the write makes the cut answer end as a closed connection instead of
      // an operation timeout.
      peer_.close();
    });
    auto connection = connect(options());
    try {
      run_on(io_, [&] { return connection.bind("uid=alice", "pw"); });
      ADD_FAILURE() << "bind succeeded";
    } catch (const LdapError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    // Holds for every case, including the well-formed search result: after an answer that does not
    // fit, the connection is given up and later operations fail as well.
    EXPECT_FALSE(connection.is_open());
    EXPECT_THROW(run_on(io_, [&] { return connection.anonymous_bind(); }), LdapError);
    collect();
  }
}

TEST(LdapConnectTest, ConnectionAttemptFailuresComeFromTheTcpConnector) {
  asio::io_context io;
  std::uint16_t closed_port;
  {
    // Binding to port 0 lets the system pick a free port. The listener is gone at the end of the
    // block, so the port is known but nobody accepts on it.
    ScriptedPeer listener(io);
    closed_port = listener.port();
  }
  LdapConnectionOptions options;
  options.host = "127.0.0.1";
  options.port = closed_port;
  try {
    run_on(io, [&]() -> asio::awaitable<void> {
      co_await LdapConnection::connect(io.get_executor(), options);
    });
    ADD_FAILURE() << "connected to a closed port";
  } catch (const ConnectAttemptError& error) {
    EXPECT_EQ(error.reason(), ConnectFailure::refused);
  }
}

TEST_F(LdapConnectionTest, AbandonedOperationStopsWaitingAndItsLateAnswerIsDropped) {
  asio::steady_timer release(io_, asio::steady_timer::time_point::max());
  serve([&]() -> asio::awaitable<void> {
    co_await peer_.accept();
    auto first = co_await peer_.read_message();
    // Answer the abandoned bind only after its awaiter has given up on it,
    // and with a result the next bind must not take for its own.
    co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
    // Code 49 is a failure, so if the second bind took this answer for its own, its ok() check
    // would fail.
    co_await peer_.write(result_message(first->message_id, BIND_RESPONSE, 49));
    auto second = co_await peer_.read_message();
    co_await peer_.write(result_message(second->message_id, BIND_RESPONSE, 0));
    co_await drain();
  });

  auto connection_options = options();
  // Far longer than the test may run, so only give_up can end the first bind.
  connection_options.operation_timeout = std::chrono::minutes(5);
  auto connection = connect(connection_options);
  auto outcome = run_on(io_, [&]() -> asio::awaitable<std::variant<LdapResult, std::monostate>> {
    asio::steady_timer give_up(io_, std::chrono::milliseconds(50));
    // The || operator finishes with whichever side is first and cancels the other. The variant's
    // index tells which one won: 0 for the bind, 1 for the timer.
    co_return co_await (connection.bind("cn=first", "pw") ||
                        give_up.async_wait(asio::use_awaitable));
  });
  EXPECT_EQ(outcome.index(), 1u);
  release.cancel();
  EXPECT_TRUE(run_on(io_, [&] { return connection.bind("cn=second", "pw"); }).ok());
  connection.close();
  collect();
}

}  // namespace
}  // namespace zolmar::platform::ldap
