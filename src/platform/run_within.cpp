#include "platform/run_within.hpp"
#include "platform/no_throw.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;

struct Race {
  asio::steady_timer timer;
  bool finished = false;
  std::exception_ptr failure;
};

// `||` waits for the first branch that ends without an exception, so the
// work's exception is kept aside rather than thrown there.
asio::awaitable<void> settle(Race& race, asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    race.failure = std::current_exception();
  }
  race.finished = true;
}

asio::awaitable<void> watch(Race& race, const std::function<void()>& on_expiry) {
  auto [ec] = co_await race.timer.async_wait(NO_THROW);
  // Cancelled, because the work won or the awaiter is cancelled: failing
  // here leaves the race to the work, so a cancellation never reads as a
  // time-out.
  if (ec)
    throw boost::system::system_error(ec);
  // The work may have ended while this expiry was already queued.
  if (race.finished)
    co_return;
  if (on_expiry)
    on_expiry();
}

}  // namespace

asio::awaitable<bool> run_within(std::chrono::steady_clock::time_point deadline,
                                 asio::awaitable<void> work, std::function<void()> on_expiry) {
  using namespace asio::experimental::awaitable_operators;
  Race race{asio::steady_timer(co_await asio::this_coro::executor, deadline), false, nullptr};
  const auto outcome = co_await (settle(race, std::move(work)) || watch(race, on_expiry));
  if (outcome.index() == 1)
    co_return false;
  if (race.failure)
    std::rethrow_exception(race.failure);
  co_return true;
}

asio::awaitable<bool> run_within(std::chrono::steady_clock::duration limit,
                                 asio::awaitable<void> work, std::function<void()> on_expiry) {
  return run_within(std::chrono::steady_clock::now() + limit, std::move(work),
                    std::move(on_expiry));
}

}  // namespace zolmar::platform
