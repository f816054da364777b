#include "platform/net/connection_slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zolmar::platform::net {
namespace {

using namespace std::chrono_literals;

// One call at a moment. A connection is named by the test: `arrives` names
// the newcomer and the one expected to lose its place ("" for none).
struct Step {
  enum Kind { arrive, speak, leave } kind;
  std::chrono::milliseconds at;
  std::string name;
  std::string host;      // arrive only
  std::string evicted;   // arrive only
  std::size_t size = 0;  // places taken afterwards
};

Step arrives(std::chrono::milliseconds at, std::string name, std::string host, std::string evicted,
             std::size_t size) {
  return {Step::arrive, at, std::move(name), std::move(host), std::move(evicted), size};
}
Step speaks(std::chrono::milliseconds at, std::string name, std::size_t size) {
  return {Step::speak, at, std::move(name), {}, {}, size};
}
Step leaves(std::string name, std::size_t size) {
  return {Step::leave, 0ms, std::move(name), {}, {}, size};
}

TEST(ConnectionSlotsTest, Scenarios) {
  struct Case {
    const char* name;
    ConnectionSlots::Limits limits;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"below the limits nobody is evicted",
       {3, 3},
       {arrives(0ms, "a", "10.0.0.1", "", 1), arrives(1ms, "b", "10.0.0.2", "", 2),
        arrives(2ms, "c", "10.0.0.1", "", 3)}},
      {"full: the silent one accepted first goes, whoever arrives",
       {3, 3},
       {arrives(0ms, "a", "10.0.0.1", "", 1), arrives(1ms, "b", "10.0.0.2", "", 2),
        arrives(2ms, "c", "10.0.0.3", "", 3), arrives(3ms, "d", "10.0.0.4", "a", 3),
        arrives(4ms, "e", "10.0.0.4", "b", 3)}},
      {"one that has spoken outlasts every silent one, however old",
       {3, 3},
       {arrives(0ms, "client", "10.0.0.9", "", 1), speaks(1ms, "client", 1),
        arrives(2ms, "s1", "10.0.0.1", "", 2), arrives(3ms, "s2", "10.0.0.2", "", 3),
        arrives(4ms, "s3", "10.0.0.3", "s1", 3), arrives(5ms, "s4", "10.0.0.4", "s2", 3),
        arrives(6ms, "s5", "10.0.0.5", "s3", 3)}},
      {"among those that spoke, the one quiet longest goes",
       {2, 2},
       {arrives(0ms, "a", "10.0.0.1", "", 1), arrives(1ms, "b", "10.0.0.2", "", 2),
        speaks(2ms, "b", 2), speaks(3ms, "a", 2), speaks(10s, "a", 2),
        arrives(11s, "c", "10.0.0.3", "b", 2)}},
      {"an address at its share gives up its own place, not another's",
       {4, 2},
       {arrives(0ms, "other", "10.0.0.2", "", 1), arrives(1ms, "a1", "10.0.0.1", "", 2),
        arrives(2ms, "a2", "10.0.0.1", "", 3), speaks(3ms, "a1", 3),
        arrives(4ms, "a3", "10.0.0.1", "a2", 3), arrives(5ms, "a4", "10.0.0.1", "a3", 3)}},
      {"a released place is free again, and released twice is harmless",
       {2, 2},
       {arrives(0ms, "a", "10.0.0.1", "", 1), arrives(1ms, "b", "10.0.0.1", "", 2), leaves("a", 1),
        leaves("a", 1), arrives(2ms, "c", "10.0.0.1", "", 2), leaves("b", 1), leaves("c", 0),
        arrives(3ms, "d", "10.0.0.2", "", 1)}},
      {"heard after release changes nothing",
       {1, 1},
       {arrives(0ms, "a", "10.0.0.1", "", 1), leaves("a", 0), speaks(1ms, "a", 0),
        arrives(2ms, "b", "10.0.0.1", "", 1)}},
      {"limits of zero keep one place",
       {0, 0},
       {arrives(0ms, "a", "10.0.0.1", "", 1), arrives(1ms, "b", "10.0.0.2", "a", 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSlots slots(c.limits);
    const ConnectionSlots::TimePoint start{};
    std::map<std::string, ConnectionSlots::Id> ids;
    std::map<ConnectionSlots::Id, std::string> names;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " (" + step.name + ")");
      switch (step.kind) {
        case Step::arrive: {
          const auto admission = slots.admit(step.host, start + step.at);
          ids[step.name] = admission.id;
          names[admission.id] = step.name;
          EXPECT_EQ(admission.evicted ? names.at(*admission.evicted) : std::string(), step.evicted);
          break;
        }
        case Step::speak:
          slots.heard(ids.at(step.name), start + step.at);
          break;
        case Step::leave:
          slots.release(ids.at(step.name));
          break;
      }
      EXPECT_EQ(slots.size(), step.size);
    }
  }
}

}  // namespace
}  // namespace zolmar::platform::net
