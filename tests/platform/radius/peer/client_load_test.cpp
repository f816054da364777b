// Many exchanges in flight at once against a real FreeRADIUS: each gets its
// own answer while the process holds a few descriptors, not one per exchange.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/radius/client.hpp"
#include "platform/radius/packet_codec.hpp"
#include "platform/radius/radius_test_support.hpp"
#include "support/freeradius_fixture.hpp"

namespace zolmar::platform::radius {
namespace {

namespace asio = boost::asio;
using testing::project_dictionary;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(ClientLoadTest, SixHundredExchangesInFlightEachGetTheirOwnAnswerOnAFewDescriptors) {
  constexpr std::size_t EXCHANGES = 600;
  zolmar::testing::FreeRadiusOptions options;
  options.users =
      "DEFAULT Cleartext-Password := \"right\"\n"
      "        Reply-Message := \"Hello %{User-Name}\"\n";
  zolmar::testing::FreeRadiusServer upstream(options);

  asio::io_context context;
  Client client(context.get_executor(), "127.0.0.1", upstream.port(), upstream.secret(),
                project_dictionary(), std::chrono::seconds(2), 5, true);
  std::vector<std::optional<std::string>> answers(EXCHANGES);
  std::size_t failed = 0;
  std::string last_failure;
  // The loop's own descriptors (epoll and its wake-ups) come with its first
  // socket; counted before, so that only the client's sockets differ.
  { asio::ip::udp::socket first(context, asio::ip::udp::v4()); }
  const std::size_t before = open_descriptors();
  for (std::size_t i = 0; i < EXCHANGES; ++i) {
    // Every fifth one with a wrong password, so that rejects and accepts mix.
    const bool right = i % 5 != 0;
    asio::co_spawn(
        context,
        [&, i, right]() -> asio::awaitable<void> {
          Packet request = client.new_request();
          request.add("User-Name", "user-" + std::to_string(i));
          request.add("User-Password", hide_password(request, right ? "right" : "wrong"));
          Packet reply = co_await client.send(std::move(request));
          std::string seen = reply.code() == ACCESS_ACCEPT ? "accept" : "reject";
          for (const auto& message : reply.values("Reply-Message"))
            seen += " " + message.text();
          answers[i] = seen;
        },
        [&](std::exception_ptr error) {
          if (!error)
            return;
          ++failed;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            last_failure = e.what();
          }
        });
  }
  // Runs once every exchange has taken its pair and sent.
  std::size_t during = 0;
  std::size_t sockets_during = 0;
  asio::post(context, [&] {
    during = open_descriptors();
    sockets_during = client.open_sockets();
  });
  context.run_for(std::chrono::seconds(60));

  EXPECT_EQ(failed, 0u) << last_failure;
  for (std::size_t i = 0; i < EXCHANGES; ++i) {
    const std::string expected =
        (i % 5 != 0 ? "accept" : "reject") + std::string(" Hello user-") + std::to_string(i);
    EXPECT_EQ(answers[i].value_or("no answer"), expected) << i;
  }
  // 256 identifiers per socket: three sockets carry 600 exchanges.
  EXPECT_EQ(sockets_during, (EXCHANGES + 255) / 256);
  EXPECT_EQ(during - before, sockets_during);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(client.open_sockets(), 0u);
}

}  // namespace
}  // namespace zolmar::platform::radius
