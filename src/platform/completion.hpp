#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/no_throw.hpp"

namespace zolmar::platform {

// A one-shot signal between coroutines on the loop: one side completes it
// with a value or fails it with an error, once; others await it with a time
// limit. The first completion counts and later ones are ignored, so every
// path that may end an exchange (its answer, the connection closing, a
// failure) can simply complete it.
//
// A trivially copyable value (std::monostate for a bare signal, an error
// code) goes to every waiter. Any other value goes to one waiter, moved: a
// second waiter wanting it is a fault and gets std::logic_error.
//
// A waiter whose coroutine is cancelled stops waiting with operation_aborted;
// one whose coroutine is destroyed leaves nothing behind. Destroying the
// Completion fails whoever still waits with std::future_error
// (broken_promise). No threads: everything runs on the loop.
template <typename T>
class Completion {
 public:
  using Clock = std::chrono::steady_clock;

  Completion() : state_(std::make_shared<State>()) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    fail(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
  }

  // False when it was already completed or failed.
  bool complete(T value) {
    if (done())
      return false;
    state_->value.emplace(std::move(value));
    state_->wake();
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (done())
      return false;
    state_->error =
        error ? std::move(error)
              : std::make_exception_ptr(std::logic_error("a Completion failed without an error"));
    state_->wake();
    return true;
  }
  bool done() const { return state_->settled(); }

  // The value, or nullopt when `deadline` passes first; throws the error the
  // Completion failed with. A value that is there when the deadline passes
  // is given, not lost.
  boost::asio::awaitable<std::optional<T>> wait_until(Clock::time_point deadline) {
    return wait_on(state_, deadline);
  }
  boost::asio::awaitable<std::optional<T>> wait_for(Clock::duration limit) {
    return wait_on(state_, Clock::now() + limit);
  }
  // With no limit of its own: for a wait that something else bounds.
  boost::asio::awaitable<T> wait() { return wait_on_unbounded(state_); }

 private:
  // Shared with the waiters, which may outlive the Completion's owner.
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool taken = false;
    // Each waiter's timer is its deadline and its wake-up.
    std::list<boost::asio::steady_timer*> waiters;

    bool settled() const { return value.has_value() || error; }
    void wake() {
      for (auto* timer : waiters)
        timer->cancel();
    }
    T take() {
      if (error)
        std::rethrow_exception(error);
      if constexpr (std::is_trivially_copyable_v<T>) {
        return value.value();
      } else {
        if (taken)
          throw std::logic_error("the value of a Completion was taken twice");
        taken = true;
        return std::move(value.value());
      }
    }
  };

  // A waiter on the list for as long as its wait lasts, however it ends.
  class Enlisted {
   public:
    Enlisted(State& state, boost::asio::steady_timer& timer)
        : state_(state), place_(state.waiters.insert(state.waiters.end(), &timer)) {}
    Enlisted(const Enlisted&) = delete;
    Enlisted& operator=(const Enlisted&) = delete;
    ~Enlisted() { state_.waiters.erase(place_); }

   private:
    State& state_;
    typename std::list<boost::asio::steady_timer*>::iterator place_;
  };

  // False when the deadline passed first.
  static boost::asio::awaitable<bool> settled_by(State& state, Clock::time_point deadline) {
    if (state.settled())
      co_return true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    const Enlisted enlisted(state, timer);
    const auto [ec] = co_await timer.async_wait(NO_THROW);
    if (state.settled())
      co_return true;
    // Not woken by a completion: cancelled from the waiter's side.
    if (ec)
      throw boost::system::system_error(ec);
    co_return false;
  }

  static boost::asio::awaitable<std::optional<T>> wait_on(std::shared_ptr<State> state,
                                                          Clock::time_point deadline) {
    // Awaited apart from the test: GCC 12 miscompiles `if (!co_await ...)`
    // in a coroutine template.
    const bool settled = co_await settled_by(*state, deadline);
    if (!settled)
      co_return std::nullopt;
    co_return state->take();
  }

  static boost::asio::awaitable<T> wait_on_unbounded(std::shared_ptr<State> state) {
    co_await settled_by(*state, Clock::time_point::max());
    co_return state->take();
  }

  std::shared_ptr<State> state_;
};

}  // namespace zolmar::platform
