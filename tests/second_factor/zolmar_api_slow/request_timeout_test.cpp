/*
 * Runs a real client call against a simulated service that holds back its answer, and checks both
 * the error that comes out and how long it took to come.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "common/exceptions.hpp"
#include "second_factor/zolmar_client.hpp"
#include "support/run_on_loop.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar {
namespace {

using namespace std::chrono_literals;

// The service answers after 11 s; the client gives up after its 10 s.
TEST(ZolmarClientTimeoutTest, SlowAnswerIsTheTimeOutConnectionFailure) {
  testing::ZolmarSim sim;
  sim.add_rule({{"endpoint", "init"}, {"delay_ms", 11000}});
  boost::asio::io_context io;
  ZolmarClient client(std::make_shared<platform::http::AsyncHttpClient>(io.get_executor()),
                      sim.base_url(), sim.options().secret, "tok", {AuthMethod::push});

  auto started = std::chrono::steady_clock::now();
  try {
    testing::run_on_loop(io, client.do_init(std::nullopt, "bob", ""));
    FAIL() << "no time-out";
  } catch (const ConnectionError& error) {
    EXPECT_STREQ(error.what(), "Zolmar request timed out.");
  }
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the client really waited instead of failing at once. The upper one
  // lies below the 11000 ms delay, so the late answer cannot be what ended the wait.
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 10900ms);
}

}  // namespace
}  // namespace zolmar
