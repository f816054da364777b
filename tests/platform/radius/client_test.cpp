/*
 * Runs the RADIUS client over real UDP on the loopback address against a scripted responder that
 * shares its event loop. A test builds requests with request_for, and run_all spawns one exchange
 * for each and runs the loop; the responder records what arrives and sends back what the test's
 * answer function returns. Each exchange ends as a reply or an exception, which reply_message and
 * timed_out turn into something to compare. When the last exchange ends, the responder's socket is
 * closed, so that the loop runs out of work and returns.
 */
#include "platform/radius/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <set>
#include <variant>

#include "platform/radius/packet_codec.hpp"
#include "platform/radius/radius_test_support.hpp"

namespace zolmar::platform::radius {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::ElementsAre;
using testing::project_dictionary;

const std::string SECRET = "client-secret";

// A RADIUS server stand-in on 127.0.0.1: records every datagram it receives
// and sends what `answer` returns for it, each to the sender of the request
// with the given index.
struct Responder {
  // One datagram to send. `to_request` is an index into `senders`, so an answer can also go to an
  // earlier request, but not to one that has yet to arrive.
  struct Send {
    std::size_t to_request;
    std::string datagram;
  };
  using Answer = std::function<std::vector<Send>(const std::string& request, std::size_t index)>;

  // Port 0 lets the system pick a free port. The coroutine keeps a pointer to this object, so the
  // responder has to stay in place while the loop can still run it.
  Responder(asio::io_context& context, Answer answer_with)
      : socket(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer(std::move(answer_with)) {
    asio::co_spawn(context, serve(), asio::detached);
  }

  // Handles one datagram at a time: while it sends answers, further requests wait in the socket's
  // buffer, so `received` and `senders` do not change under it.
  asio::awaitable<void> serve() {
    // 4096 bytes is the longest RADIUS packet, so a valid request is never cut short.
    std::array<char, 4096> buffer;
    for (;;) {
      udp::endpoint from;
      // The error comes back as a value, so closing the socket ends the loop quietly instead of
      // throwing out of a detached coroutine.
      auto [error, size] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
      if (error)
        co_return;
      // Both records are made before `answer` is called, since an answer may name the request just
      // received, whose index is size() - 1.
      received.emplace_back(buffer.data(), size);
      senders.push_back(from);
      for (const auto& send : answer(received.back(), received.size() - 1)) {
        // The result is dropped: to the client, a failed send looks like a lost datagram.
        co_await socket.async_send_to(asio::buffer(send.datagram), senders.at(send.to_request),
                                      asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // To be asked before run_all, which closes the socket; a closed socket has no local endpoint and
  // the call would throw.
  std::uint16_t port() const { return socket.local_endpoint().port(); }

  udp::socket socket;
  Answer answer;
  // Runs parallel to `senders`: the same index gives a request and where it came from.
  std::vector<std::string> received;
  std::vector<udp::endpoint> senders;
};

// The reply a server would give, with a Reply-Message to tell replies apart.
std::string reply_to(const std::string& request_wire, std::string_view message,
                     bool with_message_authenticator = true, std::uint8_t code = ACCESS_ACCEPT) {
  // The request is decoded first because a reply is signed over the authenticator of the request
  // it answers.
  Packet request = decode(request_wire, SECRET, project_dictionary());
  Packet reply = create_reply(request, code);
  reply.add("Reply-Message", message);
  return encode_reply(reply, with_message_authenticator);
}

// Puts the right Response Authenticator into a reply datagram, whatever its
// attributes say.
std::string with_response_authenticator(std::string wire, const Authenticator& request) {
  // The digest covers the packet with the request's authenticator in bytes 4 to 19, followed by
  // the secret. So that authenticator goes in first and is overwritten by the digest afterwards.
  // The datagram must hold at least the 20 bytes of the header.
  std::copy(request.begin(), request.end(), wire.begin() + 4);
  std::string input = wire + SECRET;
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
  std::copy(digest, digest + 16, wire.begin() + 4);
  return wire;
}

using Outcome = std::variant<Packet, std::exception_ptr>;

// Turns a failure into an outcome, so one failed exchange does not disturb the others. The client
// and the outcome are held by reference and must outlive the coroutine; the request is taken by
// value and lives in its frame.
asio::awaitable<void> exchange(Client& client, Packet request, std::optional<Outcome>& outcome) {
  try {
    outcome.emplace(co_await client.send(std::move(request)));
  } catch (...) {
    outcome.emplace(std::current_exception());
  }
}

// Runs the exchanges on one loop until they have all finished, then stops
// the responder.
std::vector<Outcome> run_all(asio::io_context& context, Client& client,
                             std::vector<Packet> requests, Responder& responder) {
  // Sized once and not resized afterwards, as the running coroutines hold references to its
  // elements.
  std::vector<std::optional<Outcome>> outcomes(requests.size());
  std::size_t pending = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(context, exchange(client, std::move(requests[i]), outcomes[i]),
                   [&](std::exception_ptr) {
                     // Called once as each exchange ends. The last one closes the socket, which
                     // fails the responder's pending receive and ends serve(); without this the
                     // loop would wait out the full 30 seconds below.
                     if (--pending == 0) {
                       responder.socket.close();
                     }
                   });
  }
  // The limit matters only when an exchange hangs; otherwise the loop returns as soon as nothing
  // is pending.
  context.run_for(std::chrono::seconds(30));
  std::vector<Outcome> result;
  // Outcomes keep the order of the requests, but an unfinished one is left out and the later ones
  // move up. Callers therefore check the size before they use an index.
  for (auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.has_value()) << "an exchange did not finish";
    if (outcome)
      result.push_back(std::move(*outcome));
  }
  return result;
}

// Gives one text for either outcome: the first Reply-Message, "no message", or "failed: " with the
// reason. A comparison that fails then shows what went wrong.
std::string reply_message(const Outcome& outcome) {
  if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
    try {
      std::rethrow_exception(*error);
    } catch (const std::exception& failure) {
      return std::string("failed: ") + failure.what();
    }
  }
  const auto values = std::get<Packet>(outcome).values("Reply-Message");
  return values.empty() ? "no message" : values[0].text();
}

// True for a TimeoutError whose kind says the same; a reply or any other exception gives false.
bool timed_out(const Outcome& outcome) {
  const auto* error = std::get_if<std::exception_ptr>(&outcome);
  if (!error)
    return false;
  try {
    std::rethrow_exception(*error);
  } catch (const TimeoutError& timeout) {
    return timeout.kind() == "TimeoutError";
  } catch (...) {
  }
  return false;
}

Packet request_for(Client& client, std::string_view user) {
  Packet request = client.new_request();
  request.add("User-Name", user);
  // The password is hidden with the request's own authenticator and secret, so neither may change
  // after this.
  request.add("User-Password", hide_password(request, "pw"));
  return request;
}

// The plain case: one request, one signed reply, checked at both ends.
TEST(ClientTest, SendsASignedRequestAndReturnsTheVerifiedReply) {
  asio::io_context context;
  Responder responder(context, [](const std::string& request, std::size_t) {
    return std::vector<Responder::Send>{{0, reply_to(request, "welcome")}};
  });
  Client client(context.get_executor(), "127.0.0.1", responder.port(), SECRET, project_dictionary(),
                std::chrono::seconds(5), 3);
  Packet request = request_for(client, "alice");
  const auto identifier = request.identifier();
  const auto authenticator = request.authenticator();
  auto outcomes = run_all(context, client, {request}, responder);

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(reply_message(outcomes[0]), "welcome");
  EXPECT_EQ(std::get<Packet>(outcomes[0]).code(), ACCESS_ACCEPT);
  // One datagram although three tries are allowed: a reply in time ends the retries.
  ASSERT_EQ(responder.received.size(), 1u);
  const std::string& sent = responder.received[0];
  EXPECT_EQ(check_message_authenticator(sent, SECRET), MessageAuthenticatorCheck::valid);
  Packet seen = decode(sent, SECRET, project_dictionary());
  EXPECT_EQ(seen.identifier(), identifier);
  EXPECT_EQ(seen.authenticator(), authenticator);
  // request_for adds just the last two; the signature is expected ahead of them.
  EXPECT_THAT(seen.names(), ElementsAre("Message-Authenticator", "User-Name", "User-Password"));
  EXPECT_EQ(recover_password(seen, seen.values("User-Password").at(0).octets()), "pw");
}

// In each case the first request draws a datagram the client must not take, or none, and the
// second a proper reply. A client that took the bad one would return its message, such as "wrong
// id", and one that gave up would give a text starting with "failed: ".
TEST(ClientTest, IgnoresDatagramsThatAreNotTheReplyAndRetriesAfterEachWait) {
  struct Case {
    const char* name;
    // What the responder sends for the first request; the second is answered
    // properly with "second try".
    std::function<std::vector<std::string>(const std::string& request)> first_answer;
    bool require_message_authenticator = false;
  };
  // Flips the lowest bit of one byte, which keeps the length and alters a single field. Byte 1 is
  // the identifier, and byte 10 lies in the authenticator at 4 to 19.
  auto changed = [](std::string wire, std::size_t at) {
    wire[at] = static_cast<char>(wire[at] ^ 0x01);
    return wire;
  };
  const std::vector<Case> cases = {
      {"no answer", [](const std::string&) { return std::vector<std::string>{}; }},
      {"wrong identifier",
       [&](const std::string& request) {
         // Signed correctly, but for another identifier.
         std::string other = changed(request, 1);
         // The reply is made for the altered request, so its signatures agree with its contents
         // and the identifier alone gives it away.
         return std::vector<std::string>{reply_to(other, "wrong id")};
       }},
      {"wrong Response Authenticator",
       [&](const std::string& request) {
         return std::vector<std::string>{changed(reply_to(request, "bad auth"), 10)};
       }},
      {"wrong Message-Authenticator",
       [&](const std::string& request) {
         // A changed MAC under a correct Response Authenticator, as someone
         // who can forge the latter but not the former would send.
         Packet parsed = decode(request, SECRET, project_dictionary());
         // The signature is the first attribute: after 20 bytes of header and 2 of type and length
         // its value fills bytes 22 to 37, so byte 25 lies within it.
         std::string reply = changed(reply_to(request, "bad mac"), 25);
         // The flipped byte also spoiled the Response Authenticator, so that is computed anew. The
         // two checks below make sure that the signature is the one thing wrong.
         reply = with_response_authenticator(reply, parsed.authenticator());
         EXPECT_TRUE(verify_response_authenticator(reply, parsed.authenticator(), SECRET));
         EXPECT_EQ(check_message_authenticator(reply, SECRET, parsed.authenticator()),
                   MessageAuthenticatorCheck::invalid);
         return std::vector<std::string>{reply};
       }},
      {"malformed reply",
       [&](const std::string& request) {
         // 19 bytes is one short of the header.
         return std::vector<std::string>{reply_to(request, "cut").substr(0, 19)};
       }},
      {"unsigned reply while signatures are required",
       [&](const std::string& request) {
         // The reply is sound but for the missing signature; the same kind is accepted in the next
         // test, where signatures are not required.
         return std::vector<std::string>{reply_to(request, "unsigned", false)};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    Responder responder(context, [&](const std::string& request, std::size_t index) {
      std::vector<Responder::Send> sends;
      // Index 0 is the first try; the retry after 300 ms arrives as index 1.
      if (index == 0) {
        for (auto& datagram : c.first_answer(request))
          sends.push_back({0, datagram});
      } else {
        sends.push_back({index, reply_to(request, "second try")});
      }
      return sends;
    });
    Client client(context.get_executor(), "127.0.0.1", responder.port(), SECRET,
                  project_dictionary(), std::chrono::milliseconds(300), 3,
                  c.require_message_authenticator);
    auto outcomes = run_all(context, client, {request_for(client, "bob")}, responder);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(reply_message(outcomes[0]), "second try");
    ASSERT_EQ(responder.received.size(), 2u);
    EXPECT_EQ(responder.received[0], responder.received[1]);  // the same request again
  }
}

// The counterpart of the last case above, with the requirement left at its default. With a single
// try, a client that ignored the reply would time out.
TEST(ClientTest, UnsignedReplyIsTakenUnlessSignaturesAreRequired) {
  asio::io_context context;
  Responder responder(context, [](const std::string& request, std::size_t) {
    return std::vector<Responder::Send>{{0, reply_to(request, "unsigned", false)}};
  });
  Client client(context.get_executor(), "127.0.0.1", responder.port(), SECRET, project_dictionary(),
                std::chrono::seconds(5), 1);
  auto outcomes = run_all(context, client, {request_for(client, "carol")}, responder);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(reply_message(outcomes[0]), "unsigned");
}

// Three tries of 100 ms each: three datagrams, and no failure before 300 ms have passed, as the
// last try is waited out too.
TEST(ClientTest, FailsWithTimeoutAfterTheLastTry) {
  asio::io_context context;
  Responder responder(
      context, [](const std::string&, std::size_t) { return std::vector<Responder::Send>{}; });
  Client client(context.get_executor(), "127.0.0.1", responder.port(), SECRET, project_dictionary(),
                std::chrono::milliseconds(100), 3);
  const auto started = std::chrono::steady_clock::now();
  auto outcomes = run_all(context, client, {request_for(client, "dave")}, responder);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(timed_out(outcomes[0])) << reply_message(outcomes[0]);
  EXPECT_EQ(responder.received.size(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(ClientTest, PortUnreachableCountsAsALostDatagram) {
  asio::io_context context;
  // A port that was just free: datagrams to it draw ICMP port-unreachable.
  std::uint16_t closed_port;
  {
    // The system picks the port, and the end of the block closes the probe, so nothing listens
    // there when the client sends.
    udp::socket probe(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  Client client(context.get_executor(), "127.0.0.1", closed_port, SECRET, project_dictionary(),
                std::chrono::milliseconds(100), 3);
  std::optional<Outcome> outcome;
  // With no responder to close, run_all is not needed: the loop ends by itself when the exchange
  // does. `outcome` is declared first because the coroutine writes to it.
  asio::co_spawn(context, exchange(client, request_for(client, "erin"), outcome), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  context.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(timed_out(*outcome)) << reply_message(*outcome);
  // It kept waiting out every try instead of giving up at the first report.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// Two requests with one identifier are under way at once and answered in reverse order. Each reply
// carries the User-Name of its request, so swapped replies would show.
TEST(ClientTest, ConcurrentExchangesWithTheSameIdentifierGetTheirOwnReplies) {
  asio::io_context context;
  // Answers only once both requests are in, the second one first. Both are
  // served from this same loop, so the exchanges must not block it.
  std::string first;
  Responder responder(context, [&first](const std::string& request, std::size_t index) {
    std::vector<Responder::Send> sends;
    if (index == 0) {
      first = request;
      // The first request stays unanswered until the second arrives. The client has one try of
      // five seconds, so no retry comes in between to shift the indices.
      return sends;
    }
    Packet second = decode(request, SECRET, project_dictionary());
    sends.push_back({1, reply_to(request, second.values("User-Name").at(0).text())});
    Packet one = decode(first, SECRET, project_dictionary());
    sends.push_back({0, reply_to(first, one.values("User-Name").at(0).text())});
    return sends;
  });
  Client client(context.get_executor(), "127.0.0.1", responder.port(), SECRET, project_dictionary(),
                std::chrono::seconds(5), 1);
  // Forwarded requests keep the identifier they came with.
  Packet frank = request_for(client, "frank");
  Packet grace = request_for(client, "grace");
  // The password hidden earlier stays readable, as the hiding depends on the authenticator and the
  // secret, not on the identifier.
  grace.set_identifier(frank.identifier());
  auto outcomes = run_all(context, client, {frank, grace}, responder);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(reply_message(outcomes[0]), "frank");
  EXPECT_EQ(reply_message(outcomes[1]), "grace");
  // Each reply answers its request as given, whichever identifier travelled.
  for (const auto& outcome : outcomes) {
    if (const auto* reply = std::get_if<Packet>(&outcome)) {
      EXPECT_EQ(reply->identifier(), frank.identifier());
    }
  }
  ASSERT_EQ(responder.received.size(), 2u);
  // Byte 1 of a datagram is the identifier that really travelled. Replies are matched by socket
  // and identifier, so at least one of the two must differ between the exchanges.
  auto pair_of = [&](std::size_t i) {
    return std::make_pair(responder.senders[i], responder.received[i][1]);
  };
  EXPECT_NE(pair_of(0), pair_of(1)) << "two exchanges on one (socket, identifier) pair";
}

// An exchange that finds no free pair has to wait, and that wait counts against its own time. In
// the silent case this is two tries of 300 ms, so 600 ms; starting afresh after the wait would
// take about 1200 ms and break the limit of 1000.
TEST(ClientTest, ExchangesBeyondEveryPairWaitForOneWithinTheirTimeLimit) {
  // One socket: 256 exchanges hold every identifier, the 257th waits.
  constexpr std::size_t EXCHANGES = 257;
  struct Case {
    const char* name;
    bool answer;
    // The wait for each try. In the answered case it is longer than `at_most`, so the test passes
    // only if a reply, not a timeout, frees the pair.
    std::chrono::milliseconds wait;
    std::string last_outcome;
    // Well under what the last exchange would take with full tries of its
    // own after its wait for a pair.
    std::chrono::milliseconds at_most;
  };
  const std::vector<Case> cases = {
      // The server answers once every identifier is taken: the last exchange
      // gets the first freed pair and its own answer.
      {"answered", true, std::chrono::milliseconds(5000), "user-256", std::chrono::seconds(4)},
      // Never answered: the last exchange fails when its own time (two tries
      // of 300 ms) is over, though a pair freed up just before.
      {"silent server", false, std::chrono::milliseconds(300),
       "failed: no valid reply from RADIUS server", std::chrono::milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    std::vector<std::string> held;
    Responder responder(context, [&](const std::string& request, std::size_t index) {
      std::vector<Responder::Send> sends;
      if (!c.answer)
        return sends;
      auto answer = [](const std::string& wire, std::size_t to) {
        Packet parsed = decode(wire, SECRET, project_dictionary());
        return Responder::Send{to, reply_to(wire, parsed.values("User-Name").at(0).text())};
      };
      // The request of the last exchange, sent after a pair came free, is answered at once.
      if (index >= 256)
        return std::vector<Responder::Send>{answer(request, index)};
      held.push_back(request);
      // The 256th request releases the replies to all held so far. Position i in `held` is also
      // the request's index in `senders`, as both grow by one with each of these requests.
      if (index == 255) {
        for (std::size_t i = 0; i < held.size(); ++i)
          sends.push_back(answer(held[i], i));
      }
      return sends;
    });
    // The last three arguments are two tries, signatures not required and at most one socket.
    Client client(context.get_executor(), "127.0.0.1", responder.port(), SECRET,
                  project_dictionary(), c.wait, 2, false, 1);
    std::vector<Packet> requests;
    for (std::size_t i = 0; i < EXCHANGES; ++i)
      requests.push_back(request_for(client, "user-" + std::to_string(i)));
    const auto started = std::chrono::steady_clock::now();
    auto outcomes = run_all(context, client, requests, responder);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.at_most);
    ASSERT_EQ(outcomes.size(), EXCHANGES);
    // One socket all along, and the last exchange's request went out only
    // once a pair was free (at most once when silent: its time was nearly up).
    EXPECT_EQ(std::set<udp::endpoint>(responder.senders.begin(), responder.senders.end()).size(),
              1u);
    // When silent, the first 256 exchanges send two datagrams each, 512 in all, and the last may
    // add one, 513. When answered there are no retries, so exactly 257.
    EXPECT_GE(responder.received.size(), c.answer ? EXCHANGES : 2 * 256);
    EXPECT_LE(responder.received.size(), c.answer ? EXCHANGES : 2 * 256 + 1);
    // Stops before the last exchange, which has its own expected outcome below.
    for (std::size_t i = 0; i + 1 < EXCHANGES; ++i) {
      if (c.answer) {
        EXPECT_EQ(reply_message(outcomes[i]), "user-" + std::to_string(i));
      } else {
        EXPECT_TRUE(timed_out(outcomes[i])) << reply_message(outcomes[i]);
      }
    }
    // Compared by its beginning, since the failure text may go on after these words.
    EXPECT_THAT(reply_message(outcomes.back()), ::testing::StartsWith(c.last_outcome));
    // Sockets are not kept once no exchange uses them.
    EXPECT_EQ(client.open_sockets(), 0u);
  }
}

// The loop is never run, so nothing is sent; this looks at new requests and at the constructor's
// check of the address.
TEST(ClientTest, NewRequestsGetFreshIdentifiersAndAuthenticators) {
  asio::io_context context;
  Client client(context.get_executor(), "::1", 1812, SECRET, project_dictionary(),
                std::chrono::seconds(1), 1);
  Packet first = client.new_request();
  Packet second = client.new_request();
  EXPECT_EQ(first.code(), ACCESS_REQUEST);
  EXPECT_EQ(first.secret(), SECRET);
  // The sum is an int, so the cast is needed for the step from 255 to 0.
  EXPECT_EQ(static_cast<std::uint8_t>(first.identifier() + 1), second.identifier());
  EXPECT_NE(first.authenticator(), second.authenticator());
  // The server must be given as a numeric address: "::1" is accepted above, a host name is
  // refused.
  EXPECT_THROW(Client(context.get_executor(), "radius.example", 1812, SECRET, project_dictionary(),
                      std::chrono::seconds(1), 1),
               std::invalid_argument);
}

}  // namespace
}  // namespace zolmar::platform::radius
