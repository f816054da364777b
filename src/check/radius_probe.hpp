#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "check/check_report.hpp"
#include "config/radius_config.hpp"

namespace zolmar {

// Asks one upstream RADIUS source whether it is alive with a Status-Server
// request (never an Access-Request: no user's password is tried). One try,
// waiting `wait` for the answer; ICMP port-unreachable ends it at once.
class RadiusProbe {
 public:
  static constexpr std::chrono::seconds DEFAULT_WAIT{3};

  RadiusProbe(boost::asio::any_io_executor executor, std::string section_name,
              const RadiusConfig& config, std::chrono::milliseconds wait = DEFAULT_WAIT);

  boost::asio::awaitable<CheckLine> run();

 private:
  // OK with no reason, or how the exchange went wrong.
  boost::asio::awaitable<std::pair<CheckOutcome, std::string>> exchange();

  boost::asio::any_io_executor executor_;
  std::string section_name_;
  const RadiusConfig& config_;
  std::chrono::milliseconds wait_;
};

}  // namespace zolmar
