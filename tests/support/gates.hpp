#pragma once

// Coroutines parked on the loop until release(), as a peer that has not
// answered yet holds them. Header-only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

namespace zolmar::testing {

class Gates {
 public:
  boost::asio::awaitable<void> wait() {
    auto gate = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    gates_.push_back(gate);
    co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void release() {
    for (auto& gate : gates_)
      gate->cancel();
    gates_.clear();
  }

 private:
  std::vector<std::shared_ptr<boost::asio::steady_timer>> gates_;
};

}  // namespace zolmar::testing
