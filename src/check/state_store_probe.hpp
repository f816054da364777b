#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "check/check_report.hpp"
#include "config/proxy_config.hpp"

namespace zolmar {

// The shared store of STATE_STORE, as the proxy would reach it. With
// sentinels, each is asked for the master first: one line names the master
// they report and the sentinels that answered (a FAIL when none knows the
// master name), a WARN line each sentinel that did not answer. Then the
// store itself: a log-in (and, with sentinels, a ROLE check) and a PING on
// the master. Nothing is written to the store. Nothing at all with
// "memory".
class StateStoreProbe {
 public:
  StateStoreProbe(boost::asio::any_io_executor executor, const ProxyConfig& proxy);

  boost::asio::awaitable<std::vector<CheckLine>> run();

 private:
  boost::asio::awaitable<void> ask_sentinels(std::vector<CheckLine>& lines);
  boost::asio::awaitable<CheckLine> reach_store();

  boost::asio::any_io_executor executor_;
  const ProxyConfig& proxy_;
};

}  // namespace zolmar
