/*
 * Tries the configured state store over the network and turns what happens into report lines.
 * run() lets the sentinels speak first, when there are some, and goes on to the store only if they
 * named a master. The sentinels are asked one after another under the same step limit, so the time
 * needed grows with their number. A RedisError raised on the way becomes a warn or fail line
 * instead of ending the check.
 */
#include "check/state_store_probe.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/tls_client.hpp"
#include "platform/redis/redis_client.hpp"
#include "platform/redis/redis_errors.hpp"
#include "platform/redis/sentinel_connection.hpp"

namespace zolmar {

namespace redis = platform::redis;
using Clock = std::chrono::steady_clock;

namespace {

// Each step of the probe: a sentinel's answer, the store's log-in.
constexpr std::chrono::milliseconds STEP_TIMEOUT{3'000};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

// The configuration is held by reference: it must outlive the probe and a run() still in progress.
StateStoreProbe::StateStoreProbe(boost::asio::any_io_executor executor, const ProxyConfig& proxy)
    : executor_(std::move(executor)), proxy_(proxy) {}

boost::asio::awaitable<std::vector<CheckLine>> StateStoreProbe::run() {
  std::vector<CheckLine> lines;
  if (!proxy_.state_store)
    co_return lines;
  if (proxy_.state_store->sentinels) {
    // The test below reads front(), so ask_sentinels must put its verdict line first. A warn
    // verdict, such as two masters named, still lets the store be tried.
    co_await ask_sentinels(lines);
    // Without a master named there is no store to reach.
    if (lines.empty() || lines.front().outcome == CheckOutcome::fail)
      co_return lines;
  }
  lines.push_back(co_await reach_store());
  co_return lines;
}

boost::asio::awaitable<void> StateStoreProbe::ask_sentinels(std::vector<CheckLine>& lines) {
  const auto& store = *proxy_.state_store;
  const auto& sentinels = *store.sentinels;
  const auto start = Clock::now();
  // Each master reported, with the sentinels that reported it.
  std::map<std::string, std::string> masters;
  // Sentinels that answered but named no master; they are kept apart from those that did not
  // answer.
  std::string unaware;
  // Held back until the verdict line is in place, because run() takes the first line for the
  // verdict.
  std::vector<CheckLine> silent;
  for (const auto& node : sentinels.nodes) {
    const auto name = redis::node_text(node);
    const auto asked = Clock::now();
    // One try for each sentinel, so that a dead one costs its own line and the next is still
    // asked.
    try {
      const auto master = co_await redis::ask_master_address(executor_, node, sentinels.password,
                                                             sentinels.master_name, STEP_TIMEOUT);
      if (master) {
        // The first report of a master creates an empty entry, which is why no comma goes in front
        // of it. Sentinels a and b naming the same master leave "a, b".
        auto& by = masters[redis::node_text(*master)];
        by += (by.empty() ? "" : ", ") + name;
      } else {
        unaware += (unaware.empty() ? "" : ", ") + name;
      }
    } catch (const redis::RedisError& error) {
      silent.push_back({CheckOutcome::warn, "state store sentinel " + name, since(asked),
                        std::string("it did not answer: ") + error.what()});
    }
  }
  const std::string subject = "state store " + store.display();
  // One answer without a master is enough for the second text, even if the other sentinels were
  // silent.
  if (masters.empty()) {
    lines.push_back({CheckOutcome::fail, subject, since(start),
                     unaware.empty() ? "no sentinel answered"
                                     : "no sentinel knows the master name \"" +
                                           sentinels.master_name + "\" (asked: " + unaware + ")"});
  } else {
    // Sentinels that disagree are in the middle of a failover, or some of
    // them are cut off: each master is named with its sentinels.
    std::string named;
    for (const auto& [master, by] : masters)
      named += (named.empty() ? "" : "; ") + master + " (sentinels " + by + ")";
    // With three sentinels, two naming the same master and one not knowing the name, this starts
    // as ok with one master and is lowered to warn below.
    CheckLine line{masters.size() == 1 ? CheckOutcome::ok : CheckOutcome::warn,
                   subject + ": master " + named, since(start), ""};
    if (masters.size() > 1)
      line.reason = "the sentinels name different masters";
    if (!unaware.empty()) {
      line.outcome = CheckOutcome::warn;
      line.reason += (line.reason.empty() ? "" : "; ") + std::string("sentinels ") + unaware +
                     " do not know the master name";
    }
    lines.push_back(std::move(line));
  }
  for (auto& line : silent)
    lines.push_back(std::move(line));
}

boost::asio::awaitable<CheckLine> StateStoreProbe::reach_store() {
  redis::RedisClientOptions options;
  options.endpoint = *proxy_.state_store;
  // The command limit below is a multiple of the same step: 3 s without sentinels, 3 s * (3 + 1) =
  // 12 s with three of them.
  options.connect_timeout = STEP_TIMEOUT;
  // Long enough for the sentinels to be asked in turn and the log-in.
  options.command_timeout =
      STEP_TIMEOUT * static_cast<int>(options.endpoint.sentinels
                                          ? options.endpoint.sentinels->nodes.size() + 1
                                          : 1);
  const auto start = Clock::now();
  CheckLine line{CheckOutcome::ok, "state store " + options.endpoint.display(), {}, ""};
  try {
    // Done inside the try, so an exception from building the TLS context becomes the reason of a
    // fail line.
    if (options.endpoint.tls) {
      options.tls_context = std::make_shared<boost::asio::ssl::context>(
          platform::net::make_tls_client_context(proxy_.state_store_ca));
    }
    redis::RedisClient client(executor_, options);
    client.start();
    // Built apart: GCC 12 cannot keep an initializer list's array in a
    // coroutine frame.
    std::vector<std::string> ping = {"PING"};
    const auto reply = co_await client.command(std::move(ping));
    // An error reply arrives as a value, not as an exception; throwing it here sends it through
    // the same catch as a failed connection.
    if (reply.is_error())
      throw redis::RedisError("the store answered " + reply.text);
    // The node is added only after a good reply, so a fail line keeps the plain store name.
    line.subject += " (" + client.node() + ")";
    client.stop();
  } catch (const std::exception& error) {
    line.outcome = CheckOutcome::fail;
    line.reason = error.what();
  }
  // Set after the catch, so a failed attempt shows its duration too.
  line.took = since(start);
  co_return line;
}

}  // namespace zolmar
