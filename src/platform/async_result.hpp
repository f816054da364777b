#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/named_error.hpp"

namespace zolmar::platform {

// An AsyncResult was completed a second time.
class AlreadyCompletedError : public std::logic_error, public NamedError {
 public:
  AlreadyCompletedError() : std::logic_error("Result has already been completed") {}
  std::string_view kind() const noexcept override { return "AlreadyCompletedError"; }
};

// A value or a failure, delivered once, now or later.
//
// Copies share one result: keep one copy where the outcome is produced and
// co_await wait() on another. Completion may happen on any thread; waiting
// coroutines always resume on their own executor (the loop), never inside
// the completing call. Several coroutines may wait; each gets a copy of the
// value, or the failure rethrown. Waiting supports Asio cancellation (for
// instance `||` with a timer, see with_timeout.hpp): a cancelled wait throws
// boost::system::system_error(operation_aborted) and leaves the result as
// it is. T is void or a copyable type (a shared_ptr for objects).
template <typename T = void>
class AsyncResult {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  explicit AsyncResult(boost::asio::any_io_executor loop)
      : state_(std::make_shared<State>(std::move(loop))) {}

  // Completes with a value. Throws AlreadyCompletedError if already completed.
  template <typename... Args>
  void set_value(Args&&... value) {
    if (!try_set_value(std::forward<Args>(value)...))
      throw AlreadyCompletedError();
  }

  // Completes with a failure. Throws AlreadyCompletedError if already completed.
  void set_error(std::exception_ptr error) {
    if (!try_set_error(std::move(error)))
      throw AlreadyCompletedError();
  }

  // Like set_value / set_error, but a second completion is ignored: false.
  template <typename... Args>
  bool try_set_value(Args&&... value) {
    return state_->complete(Stored(std::forward<Args>(value)...), nullptr);
  }
  bool try_set_error(std::exception_ptr error) {
    return state_->complete(std::nullopt, std::move(error));
  }

  bool completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Suspends until the result is complete (not at all if it already is), then
  // gives the value or rethrows the failure.
  boost::asio::awaitable<T> wait() const {
    const std::shared_ptr<State> state = state_;
    if (!completed()) {
      // The frame's `state` keeps the result alive; the initiation only
      // borrows it. (GCC 12 may destroy temporaries of a co_await expression
      // twice, so nothing in it may own a reference.)
      State* raw = state.get();
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(boost::system::error_code)>(
          [raw](auto handler) { raw->add_waiter(std::move(handler)); }, boost::asio::use_awaitable);
    }
    std::lock_guard lock(state->mutex);
    if (state->error)
      std::rethrow_exception(state->error);
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return *state->value;
    }
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::cancellation_slot slot;
    boost::asio::any_io_executor executor;  // where the waiter resumes
  };

  struct State : std::enable_shared_from_this<State> {
    explicit State(boost::asio::any_io_executor executor) : loop(std::move(executor)) {}

    bool complete(std::optional<Stored> result, std::exception_ptr failure) {
      std::vector<Waiter> resumed;
      {
        std::lock_guard lock(mutex);
        if (done)
          return false;
        done = true;
        value = std::move(result);
        error = std::move(failure);
        resumed.swap(waiters);
      }
      for (auto& waiter : resumed)
        resume(std::move(waiter), {});
      return true;
    }

    template <typename CompletionHandler>
    void add_waiter(CompletionHandler&& completion) {
      auto slot = boost::asio::get_associated_cancellation_slot(completion);
      boost::asio::any_io_executor executor =
          boost::asio::get_associated_executor(completion, loop);
      Waiter waiter{0, Handler(std::forward<CompletionHandler>(completion)), slot,
                    std::move(executor)};
      {
        std::lock_guard lock(mutex);
        if (!done) {
          waiter.id = next_waiter++;
          if (slot.is_connected()) {
            slot.assign([self = this->shared_from_this(),
                         id = waiter.id](boost::asio::cancellation_type) { self->abandon(id); });
          }
          waiters.push_back(std::move(waiter));
          return;
        }
      }
      // Completed between the check in wait() and here.
      resume(std::move(waiter), {});
    }

    void abandon(std::uint64_t id) {
      std::optional<Waiter> cancelled;
      {
        std::lock_guard lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == id) {
            cancelled.emplace(std::move(*it));
            waiters.erase(it);
            break;
          }
        }
      }
      if (cancelled)
        resume(std::move(*cancelled), boost::asio::error::operation_aborted);
    }

    // Never resumes inline: the waiter continues on its own executor.
    void resume(Waiter waiter, boost::system::error_code ec) {
      auto executor = waiter.executor;
      boost::asio::post(executor, [waiter = std::move(waiter), ec]() mutable {
        if (waiter.slot.is_connected())
          waiter.slot.clear();
        std::move(waiter.handler)(ec);
      });
    }

    boost::asio::any_io_executor loop;
    std::mutex mutex;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::uint64_t next_waiter = 1;
    std::vector<Waiter> waiters;
  };

  std::shared_ptr<State> state_;
};

}  // namespace zolmar::platform
