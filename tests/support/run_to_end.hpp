#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zolmar::testing {

// Runs `call` on `io` from the test's thread until it has ended, and gives its
// value or rethrows its failure. Only as much of the loop runs as the call
// needs: timers of the call's collaborators (kept-alive connections, say)
// stay pending without holding the test up.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> call) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr error, T result) {
    failure = error;
    if (!error)
      value.emplace(std::move(result));
    done = true;
  });
  io.restart();
  while (!done)
    io.run_one();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*value);
}

inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> call) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  io.restart();
  while (!done)
    io.run_one();
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace zolmar::testing
