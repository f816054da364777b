#pragma once

// co_spawn hands a coroutine's value to its completion handler, and wants a
// value type it can make empty for the failure case; a value without an
// empty form (an Outcome) goes through std::optional on its way out.
// Header-only.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace zolmar::testing {

template <typename T>
boost::asio::awaitable<std::optional<T>> settled(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

}  // namespace zolmar::testing
