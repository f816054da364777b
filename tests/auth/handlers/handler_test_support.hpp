/*
 * Supplies the parts the handler tests are built from: a password source with a scripted outcome,
 * a way to run a coroutine to its end, and a request bundled with the replies sent to it. A test
 * gives a FakeSource to a handler, wraps a user's request in an Exchange, passes its transporter
 * to authenticate() and runs the result. It then reads codes, attributes or messages back from the
 * Exchange, decoded from the datagrams the recording transport kept.
 */
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/sources/abstract_authenticator.hpp"
#include "auth/sources/source_answer.hpp"
#include "common/exceptions.hpp"
#include "common/primary_refusal.hpp"
#include "platform/connect_attempt_error.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/second_factor_coordinator.hpp"
#include "support/fake_coordinator.hpp"
#include "support/gates.hpp"
#include "support/settled.hpp"

namespace zolmar::testing {

// Exchange both builds its requests and decodes the replies with this value. RADIUS derives its
// authenticators and hides passwords with the shared secret, so the two uses have to agree.
inline constexpr const char* SECRET = "secret";

// The first six outcomes are played out in check_password(), the last three in judge(). A new one
// needs a place in the matching switch.
enum class Outcome {
  accept,
  wrong_password,
  unknown_user,
  unreachable,
  refused,
  broken,
  // The answers of a source that forwards the request whole to an upstream
  // server: its Access-accept (with a Class for our own), its Access-Reject
  // and its Access-Challenge (both with a Reply-Message of the upstream's).
  upstream_accept,
  upstream_reject,
  upstream_challenge,
};

inline constexpr const char* UPSTREAM_CLASS = "upstream-class";
inline constexpr const char* UPSTREAM_MESSAGE = "from upstream";

// A primary source with a scripted outcome. Every judgement is recorded in
// `passwords`, also those of forwarded requests (with the empty text when the
// request has no User-Password). With `hold` set, each password check waits
// on the loop until release() before its outcome, as a directory connection
// does while the directory answers.
class FakeSource : public AbstractAuthenticator {
 public:
  // The default e-mail is a present address; pass std::nullopt for an account that has none.
  explicit FakeSource(Outcome outcome, UserEmail email = std::string("alice@example.com"),
                      bool forwards = false,
                      std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                      std::string name = "FAKE")
      : AbstractAuthenticator(std::move(metrics), std::move(name)),
        outcome(outcome),
        email(std::move(email)),
        forwards(forwards) {}

  bool forwards_requests() const override { return forwards; }

  void release() { gates.release(); }

  Outcome outcome;
  UserEmail email;
  bool forwards;
  // Looked at once, when a check arrives. Clearing it lets later checks through but does not wake
  // those already waiting, which takes release().
  bool hold = false;
  Gates gates;
  std::vector<std::string> passwords;

 protected:
  boost::asio::awaitable<PrimaryOutcome<UserEmail>> check_password(std::string,
                                                                   std::string password) override {
    // Recorded before the wait, so a test can count the checks that have started while none has
    // been answered yet.
    passwords.push_back(password);
    if (hold)
      co_await gates.wait();
    // Refused credentials come back as values, while faults of the source are thrown, so callers
    // are tested on both paths. `outcome` is read after the wait and can still be changed while a
    // check is held.
    switch (outcome) {
      case Outcome::accept:
        break;
      case Outcome::wrong_password:
        co_return platform::refused(PrimaryRefusal::invalid_credentials);
      case Outcome::unknown_user:
        co_return platform::refused(PrimaryRefusal::result_not_found);
      case Outcome::unreachable:
        throw ConnectionError("LDAP: Connection failed due to exceeded timeout.");
      case Outcome::refused:
        throw platform::ConnectAttemptError(platform::ConnectFailure::refused,
                                            "Connection refused (127.0.0.1:3890)");
      case Outcome::broken:
        throw std::runtime_error("service account may not bind");
      case Outcome::upstream_accept:
      case Outcome::upstream_reject:
      case Outcome::upstream_challenge:
        // Reached when a test scripts an upstream outcome but the check arrives here without
        // passing through judge(); failing loudly shows the mistake in the test.
        throw std::logic_error("an upstream answer comes only to a forwarded request");
    }
    co_return email;
  }

  // Upstream outcomes are answered here, from the request itself, and never reach
  // check_password(), so `hold` does not delay them. Other outcomes go on to the base class.
  boost::asio::awaitable<SourceAnswer> judge(const RadiusRequest& request,
                                             std::string password) override {
    namespace radius = platform::radius;
    // The reply is created from the request's packet, as a RADIUS reply has to match the request
    // it answers. The captured reference is used before the coroutine ends.
    auto upstream_reply = [&request](std::uint8_t code) {
      radius::Packet reply = radius::create_reply(request.packet(), code);
      reply.add("Reply-Message", UPSTREAM_MESSAGE);
      return reply;
    };
    switch (outcome) {
      case Outcome::upstream_accept: {
        passwords.push_back(password);
        RadiusTransporter::AcceptAttrs attrs;
        attrs.emplace_back("Class", RadiusTransporter::Values{radius::AttributeValue(
                                        radius::AttributeType::octets, UPSTREAM_CLASS)});
        co_return SourceAnswer::accept(email, std::move(attrs));
      }
      case Outcome::upstream_reject:
        passwords.push_back(password);
        co_return SourceAnswer::reject(upstream_reply(radius::ACCESS_REJECT));
      case Outcome::upstream_challenge:
        passwords.push_back(password);
        co_return SourceAnswer::challenge(upstream_reply(radius::ACCESS_CHALLENGE));
      default:
        co_return co_await AbstractAuthenticator::judge(request, std::move(password));
    }
  }
};

// Runs a coroutine to its end on a private io_context; rethrows its failure.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  // The context is new for each call and io.run() blocks until the work is done, so the captured
  // locals are set before they are read. A test that wants to look at a half-finished check drives
  // its own io_context instead.
  boost::asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure)
      std::rethrow_exception(failure);
  } else {
    // The optional lets a failed run carry no value, without asking T to be default-constructible.
    std::optional<T> result;
    boost::asio::co_spawn(io, settled(std::move(work)),
                          [&](std::exception_ptr error, std::optional<T> value) {
                            failure = error;
                            result = std::move(value);
                          });
    io.run();
    if (failure)
      std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// A request and the replies sent to it.
struct Exchange {
  // Shared with the transporter, which sends into it, and kept here so that the replies can be
  // read afterwards.
  std::shared_ptr<RecordingTransport> replies = std::make_shared<RecordingTransport>();
  std::shared_ptr<RadiusTransporter> transporter;

  // An absent `state` adds no attribute, while an empty string adds an empty one. The handlers'
  // tests rely on that difference.
  Exchange(const std::string& username, const std::string& password,
           std::optional<std::string> state = std::nullopt,
           const std::string& client_address = "10.0.0.5") {
    auto packet = access_request(SECRET, username, password);
    if (state)
      packet.add("State", *state);
    transporter = std::make_shared<RadiusTransporter>(
        1, RadiusRequest(std::move(packet), {client_address, 1000}, ""), replies, "");
  }

  explicit Exchange(platform::radius::Packet packet) {
    transporter = std::make_shared<RadiusTransporter>(
        1, RadiusRequest(std::move(packet), {"10.0.0.5", 1000}, ""), replies, "");
  }

  // Codes of the replies, in order.
  std::vector<int> codes() const {
    std::vector<int> out;
    // The first octet of a RADIUS datagram is its Code; the cast keeps it within 0 to 255.
    for (auto& sent : replies->sent())
      out.push_back(static_cast<unsigned char>(sent.datagram[0]));
    return out;
  }

  // Decodes from the wire format, so the encoding of the reply is exercised too. Asking for a
  // reply that was not sent throws from at().
  platform::radius::Packet reply(std::size_t i = 0) const {
    return platform::radius::decode(replies->sent().at(i).datagram, SECRET, test_dictionary());
  }

  // The Reply-Message of reply `i`, "" when it has none.
  std::string reply_message(std::size_t i = 0) const {
    // A RADIUS attribute holds at most 253 octets, so a text of 300 may arrive as parts of 253 and
    // 47. Joining them in order restores it.
    std::string text;
    for (const auto& part : reply(i).values("Reply-Message"))
      text += part.octets();
    return text;
  }
};

}  // namespace zolmar::testing
