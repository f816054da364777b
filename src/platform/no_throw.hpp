#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zolmar::platform {

// The completion token of every awaited network operation whose failure is
// an expected outcome: the error code comes back as the first element of a
// tuple instead of being thrown.
inline constexpr auto NO_THROW = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zolmar::platform
