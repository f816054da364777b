#pragma once

// Runs one coroutine on a test's own io_context until it finishes, and gives
// its result or rethrows its failure. Header-only.
//
//   boost::asio::io_context io;
//   auto socket = zolmar::testing::run_on_loop(io, connect_tcp(io.get_executor(), ...));

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace zolmar::testing {

template <typename T>
T run_on_loop(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto result = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.restart();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Longer than any time limit a test waits out.
    if (io.run_one_for(std::chrono::seconds(60)) == 0)
      throw std::runtime_error("loop went idle, awaiting forever");
  }
  return result.get();
}

}  // namespace zolmar::testing
