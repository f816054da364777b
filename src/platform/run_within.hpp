#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace zolmar::platform {

// Awaits `work` until it ends or the time limit passes, whichever comes first.
// When the time runs out first, `on_expiry` runs (it makes the work end, for
// instance by closing the socket it waits on; the work is asked to cancel as
// well) and the result is false, whatever the work did meanwhile. Otherwise
// the work's exception, if it threw one, is rethrown, and the result is true.
// The work has ended by the time this returns. Run it on the loop.
boost::asio::awaitable<bool> run_within(std::chrono::steady_clock::time_point deadline,
                                        boost::asio::awaitable<void> work,
                                        std::function<void()> on_expiry = {});
boost::asio::awaitable<bool> run_within(std::chrono::steady_clock::duration limit,
                                        boost::asio::awaitable<void> work,
                                        std::function<void()> on_expiry = {});

}  // namespace zolmar::platform
