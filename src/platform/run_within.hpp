#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace zolmar::platform {

// Awaits `work` until it ends or the time limit passes, whichever comes first.
// When the time runs out first, `on_expiry` runs (it makes the work end, for
// instance by closing the socket it waits on; the work is asked to cancel as
// well) and the result is nullopt, whatever the work did meanwhile. Otherwise
// the work's exception, if it threw one, is rethrown, and the result is its
// value. The work has ended by the time this returns. When the awaiting
// coroutine is cancelled, the work is cancelled with it and its own outcome
// is what comes back: a cancellation is not a time-out. Run it on the loop.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_within(std::chrono::steady_clock::time_point deadline,
                                                    boost::asio::awaitable<T> work,
                                                    std::function<void()> on_expiry = {});
template <typename T>
boost::asio::awaitable<std::optional<T>> run_within(std::chrono::steady_clock::duration limit,
                                                    boost::asio::awaitable<T> work,
                                                    std::function<void()> on_expiry = {});

// The same for work without a value: true when it ended in time.
boost::asio::awaitable<bool> run_within(std::chrono::steady_clock::time_point deadline,
                                        boost::asio::awaitable<void> work,
                                        std::function<void()> on_expiry = {});
boost::asio::awaitable<bool> run_within(std::chrono::steady_clock::duration limit,
                                        boost::asio::awaitable<void> work,
                                        std::function<void()> on_expiry = {});

namespace detail {

template <typename T>
boost::asio::awaitable<void> keep_value(std::optional<T>& value, boost::asio::awaitable<T> work) {
  value.emplace(co_await std::move(work));
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<std::optional<T>> run_within(std::chrono::steady_clock::time_point deadline,
                                                    boost::asio::awaitable<T> work,
                                                    std::function<void()> on_expiry) {
  std::optional<T> value;
  // Awaited apart from the test: GCC 12 miscompiles `if (!co_await ...)` in
  // a coroutine template.
  const bool in_time = co_await run_within(deadline, detail::keep_value(value, std::move(work)),
                                           std::move(on_expiry));
  if (!in_time)
    co_return std::nullopt;
  co_return value;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> run_within(std::chrono::steady_clock::duration limit,
                                                    boost::asio::awaitable<T> work,
                                                    std::function<void()> on_expiry) {
  return run_within(std::chrono::steady_clock::now() + limit, std::move(work),
                    std::move(on_expiry));
}

}  // namespace zolmar::platform
