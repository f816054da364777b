/*
 * Runs an ExchangeTable through scripted steps and compares each result as text. A helper builds a
 * step, run() turns its small label into a real exchange id through the fixture, calls the table,
 * and renders the answer for comparison. The fixture holds the table, the labels and the fill
 * counter, so steps of one case depend on those before them and their order matters. A second test
 * takes more pairs than exist and checks the limits directly.
 */
#include "platform/radius/exchange_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolmar::platform::radius {
namespace {

using ExchangeId = ExchangeTable::ExchangeId;
using Slot = ExchangeTable::Slot;

// A table whose exchanges the steps name by small numbers; the exchanges a
// fill step takes are numbered from FILLED on, in the order they were taken.
struct Fixture {
  // Keeps fill labels apart from the small ones written in the cases. After a fill on an empty
  // table, label 1005 is the sixth exchange taken and holds identifier 5.
  static constexpr int FILLED = 1000;

  explicit Fixture(std::size_t max_sockets) : table(max_sockets) {}

  // Asks the table for a new exchange the first time a label is seen and gives the same id after
  // that, so a case can name one exchange in several steps.
  ExchangeId id(int label) {
    auto found = ids.find(label);
    if (found == ids.end())
      found = ids.emplace(label, table.new_exchange()).first;
    return found->second;
  }
  // Searches the map backwards, from id to label. An id the fixture never handed out gives -1,
  // which matches no expected text.
  int label(ExchangeId exchange) const {
    for (const auto& [name, value] : ids) {
      if (value == exchange)
        return name;
    }
    return -1;
  }
  // Exchange 1 given identifier 7 on a newly opened socket 0 reads "1 0:7 open"; without opening
  // it, "1 0:7".
  std::string shown(const std::optional<ExchangeTable::Grant>& grant) const {
    if (!grant)
      return "";
    return std::to_string(label(grant->exchange)) + " " + std::to_string(grant->slot.socket) + ":" +
           std::to_string(grant->slot.identifier) + (grant->opens_socket ? " open" : "");
  }

  ExchangeTable table;
  std::map<int, ExchangeId> ids;
  // Runs on across fill steps of one case, so a second fill would not reuse labels.
  int filled = 0;
};

// One call on the table and what it gives, as text: a grant is
// "<exchange> <socket>:<identifier>" with " open" when it opens the socket,
// "" for none; an owner is the exchange or ""; a failed socket gives
// "<count> in flight:" and the exchanges among them that are not fill ones;
// a release that closes its socket gives "close".
struct Step {
  // Which fields count depends on the kind: take reads only the slot's identifier, as the
  // preferred one, fail reads only its socket, and count serves fill alone.
  enum Kind { take, fill, release, grant, give_up, fail, owner } kind;
  int exchange = 0;
  Slot slot;
  std::string expect;
  int count = 0;
};

Step take(int exchange, std::uint8_t preferred, std::string expect) {
  // The socket 0 is a filler; the table picks the socket and run() passes on the identifier only.
  return {Step::take, exchange, {0, preferred}, std::move(expect)};
}
// Takes `count` pairs for new exchanges preferring 0, 1, 2... each given one.
Step fill(int count) {
  return {Step::fill, 0, {}, "", count};
}
// Expects "close" when the release closes the socket.
Step release(int exchange, std::size_t socket, std::uint8_t identifier, std::string expect = "") {
  return {Step::release, exchange, {socket, identifier}, std::move(expect)};
}
Step grant(std::string expect) {
  return {Step::grant, 0, {}, std::move(expect)};
}
Step give_up(int exchange) {
  return {Step::give_up, exchange, {}, ""};
}
Step fail(std::size_t socket, std::string expect) {
  return {Step::fail, 0, {socket, 0}, std::move(expect)};
}
Step owner(std::size_t socket, std::uint8_t identifier, std::string expect) {
  return {Step::owner, 0, {socket, identifier}, std::move(expect)};
}

// Performs one step. Labels are resolved with f.id(), so naming a new label in any step that uses
// an exchange also creates it.
void run(Fixture& f, const Step& step) {
  switch (step.kind) {
    case Step::take:
      EXPECT_EQ(f.shown(f.table.take(f.id(step.exchange), step.slot.identifier)), step.expect);
      break;
    case Step::fill:
      for (int i = 0; i < step.count; ++i) {
        const int label = Fixture::FILLED + f.filled++;
        // The cast wraps preferences after 255 back to 0. A failed assertion leaves run() only, so
        // the case goes on with its next step.
        ASSERT_TRUE(f.table.take(f.id(label), static_cast<std::uint8_t>(i)).has_value()) << i;
      }
      break;
    case Step::release:
      EXPECT_EQ(f.table.release(f.id(step.exchange), step.slot) ? "close" : "", step.expect);
      break;
    case Step::grant:
      EXPECT_EQ(f.shown(f.table.next_grant()), step.expect);
      break;
    case Step::give_up:
      f.table.give_up(f.id(step.exchange));
      break;
    case Step::fail: {
      const auto exchanges = f.table.socket_failed(step.slot.socket);
      std::string shown = std::to_string(exchanges.size()) + " in flight:";
      for (ExchangeId exchange : exchanges) {
        // Fill exchanges are only counted, which keeps the text short when 256 are in flight. An
        // unknown id has label -1, falls below FILLED and so shows up in the text.
        if (f.label(exchange) < Fixture::FILLED)
          shown += " " + std::to_string(f.label(exchange));
      }
      EXPECT_EQ(shown, step.expect);
      break;
    }
    case Step::owner: {
      const auto found = f.table.owner(step.slot);
      EXPECT_EQ(found ? std::to_string(f.label(*found)) : "", step.expect);
      break;
    }
  }
}

TEST(ExchangeTableTest, Scenarios) {
  struct Case {
    const char* name;
    std::size_t max_sockets;
    std::vector<Step> steps;
    std::size_t open_at_end;
  };
  // The search for a free identifier goes upwards and wraps: with 7 and 8 taken, asking for 7
  // gives 9, and with 255 taken, asking for 255 gives 0. After fill(256) on an empty table,
  // exchange 1000 + n holds 0:n, which is why release(1009, 0, 9) names a matching owner. In the
  // failed socket case, exchange 1 releases 0:7 after exchange 3 got that pair, and the late
  // release must leave exchange 3 as owner.
  const std::vector<Case> cases = {
      {"the first exchange opens a socket with its own identifier; replies find it by pair",
       2,
       {take(1, 7, "1 0:7 open"), owner(0, 7, "1"), owner(0, 8, ""), owner(1, 7, ""),
        owner(5, 7, "")},
       1},
      {"a taken identifier gives the next free one of the open socket, no new socket",
       2,
       {take(1, 7, "1 0:7 open"), take(2, 7, "2 0:8"), take(3, 7, "3 0:9"), take(4, 255, "4 0:255"),
        take(5, 255, "5 0:0")},
       1},
      {"a pair is not reused before its exchange ends",
       1,
       {take(1, 7, "1 0:7 open"), take(2, 7, "2 0:8"), release(2, 0, 8), take(3, 7, "3 0:8"),
        release(1, 0, 7), owner(0, 7, ""), take(4, 7, "4 0:7")},
       1},
      {"a socket closes when its last exchange ends and opens again for the next",
       2,
       {take(1, 7, "1 0:7 open"), take(2, 8, "2 0:8"), release(1, 0, 7), release(2, 0, 8, "close"),
        owner(0, 8, ""), take(3, 8, "3 0:8 open")},
       1},
      {"an idle second socket closes while the first keeps its exchanges",
       2,
       {fill(256), take(1, 5, "1 1:5 open"), release(1, 1, 5, "close"), take(2, 5, "2 1:5 open"),
        release(2, 1, 5, "close"), release(1000, 0, 0)},
       1},
      {"a full socket makes the next one open; a freed identifier is preferred on the first",
       2,
       {fill(256), take(1, 5, "1 1:5 open"), take(2, 5, "2 1:6"), release(1005, 0, 5),
        take(3, 5, "3 0:5"), owner(1, 5, "1"), owner(0, 5, "3")},
       2},
      {"with every pair taken exchanges wait and freed pairs go in arrival order",
       1,
       {fill(256), take(1, 3, ""), take(2, 4, ""), grant(""), release(1009, 0, 9), grant("1 0:9"),
        grant(""), release(1010, 0, 10), grant("2 0:10"), grant("")},
       1},
      {"a new exchange does not pass those that wait, even for its own identifier",
       1,
       {fill(256), take(1, 3, ""), release(1009, 0, 9), take(2, 9, ""), grant("1 0:9"), grant(""),
        release(1, 0, 9), grant("2 0:9")},
       1},
      {"an exchange that gave up waiting gets nothing",
       1,
       {fill(256), take(1, 3, ""), take(2, 4, ""), give_up(1), release(1020, 0, 20),
        grant("2 0:20"), grant("")},
       1},
      {"a failed socket frees its pairs, names its exchanges and opens again when needed",
       2,
       {take(1, 7, "1 0:7 open"), take(2, 7, "2 0:8"), fail(0, "2 in flight: 1 2"), owner(0, 7, ""),
        take(3, 7, "3 0:7 open"), release(1, 0, 7), owner(0, 7, "3")},
       1},
      {"a failed socket's pairs go to those that wait",
       1,
       {fill(256), take(1, 3, ""), fail(0, "256 in flight:"), grant("1 0:3 open"), grant("")},
       1},
      {"the other sockets keep their exchanges when one fails",
       2,
       {fill(256), take(1, 0, "1 1:0 open"), fail(0, "256 in flight:"), owner(1, 0, "1"),
        take(2, 0, "2 1:1")},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, so sockets, waiting exchanges and fill labels start afresh.
    Fixture f(c.max_sockets);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      run(f, c.steps[i]);
    }
    EXPECT_EQ(f.table.open_sockets(), c.open_at_end);
    EXPECT_LE(f.table.open_sockets(), c.max_sockets);
  }
}

TEST(ExchangeTableTest, NeverMoreSocketsThanTheMaximumNorAPairTwice) {
  Fixture f(3);
  std::vector<std::optional<ExchangeTable::Grant>> grants;
  // Asks for 778 pairs where 3 * 256 = 768 exist. Preferring only 0 to 4 makes nearly every call
  // clash, so the table has to search for a free identifier or move on to another socket.
  for (int i = 0; i < 3 * 256 + 10; ++i)
    grants.push_back(f.table.take(f.id(i), static_cast<std::uint8_t>(i % 5)));
  std::map<std::pair<std::size_t, int>, int> seen;
  int granted = 0;
  for (const auto& grant : grants) {
    if (!grant)
      continue;
    ++granted;
    const std::pair<std::size_t, int> pair{grant->slot.socket, grant->slot.identifier};
    // A missing key starts at 0, so the first grant of a pair counts 1 and a repeated one would
    // count 2 and fail.
    EXPECT_EQ(++seen[pair], 1);
  }
  EXPECT_EQ(granted, 3 * 256);
  EXPECT_EQ(f.table.open_sockets(), 3u);
  EXPECT_EQ(f.table.in_flight(), 3u * 256);
  // The 10 exchanges beyond the 768 pairs got no grant and must be queued, not dropped.
  EXPECT_EQ(f.table.waiting(), 10u);
}

}  // namespace
}  // namespace zolmar::platform::radius
