#include "platform/net/length_framer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/radius_frame.hpp"

namespace zolmar::platform::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::radius_frame;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `chunks` one by one, taking every complete frame after each.
// Returns the frames, or the error text when framing failed.
struct Outcome {
  std::vector<Bytes> frames;
  std::string error;
  std::size_t buffered = 0;
};
Outcome feed(const std::vector<Bytes>& chunks) {
  LengthFramer framer;
  Outcome outcome;
  try {
    for (const auto& chunk : chunks) {
      framer.append(chunk);
      while (auto next = framer.next())
        outcome.frames.emplace_back(next->begin(), next->end());
    }
  } catch (const FramingError& error) {
    outcome.error = error.what();
  }
  outcome.buffered = framer.buffered();
  return outcome;
}

TEST(LengthFramerTest, FramesAndFaults) {
  const Bytes a = radius_frame(20, 1), b = radius_frame(4096, 2), c = radius_frame(37, 3);
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;
    std::string error = {};
    std::size_t buffered = 0;
  };
  const Case cases[] = {
      {"one frame", {a}, {a}},
      {"three frames in one chunk", {a + b + c}, {a, b, c}},
      {"a frame and the header of the next", {a + Bytes(c.begin(), c.begin() + 3)}, {a}, "", 3},
      {"the largest frame in two halves",
       {Bytes(b.begin(), b.begin() + 2048), Bytes(b.begin() + 2048, b.end())},
       {b}},
      {"length below the minimum",
       {a + radius_frame(19, 4)},
       {a},
       "frame length 19 is outside 20..4096"},
      {"length beyond the maximum",
       {radius_frame(4097, 5)},
       {},
       "frame length 4097 is outside 20..4096"},
      {"zero length", {Bytes(20, 0)}, {}, "frame length 0 is outside 20..4096"},
      // The error is final: the bytes after a bad header start nothing.
      {"no frame after a bad header",
       {radius_frame(19, 4), a},
       {},
       "frame length 19 is outside 20..4096"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = feed(c.chunks);
    EXPECT_EQ(outcome.frames, c.frames) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(outcome.buffered, c.buffered) << c.name;
    }
  }
}

// Two frames cut at every byte boundary, and fed a byte at a time: the same
// two frames come out, and nothing is held once both are out.
TEST(LengthFramerTest, EverySplit) {
  const Bytes stream = radius_frame(20, 1) + radius_frame(45, 2);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const Outcome outcome = feed({Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)),
                                  Bytes(stream.begin() + static_cast<long>(cut), stream.end())});
    EXPECT_EQ(outcome.frames, (std::vector<Bytes>{radius_frame(20, 1), radius_frame(45, 2)}))
        << "cut " << cut;
    EXPECT_EQ(outcome.buffered, 0u) << "cut " << cut;
  }
  std::vector<Bytes> bytes;
  for (std::uint8_t byte : stream)
    bytes.push_back({byte});
  EXPECT_EQ(feed(bytes).frames.size(), 2u);
}

}  // namespace
}  // namespace zolmar::platform::net
