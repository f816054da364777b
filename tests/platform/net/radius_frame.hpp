#pragma once

// Frames as a RADIUS-over-TLS stream carries them, for the tests of what
// cuts such a stream into packets. Header-only.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolmar::testing {

// A frame of `length` bytes in the RADIUS layout: code 1, the id, the
// length, then the id again as filler.
inline std::vector<std::uint8_t> radius_frame(std::size_t length, std::uint8_t id) {
  std::vector<std::uint8_t> bytes(length, id);
  bytes[0] = 1;
  bytes[1] = id;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length & 0xff);
  return bytes;
}

}  // namespace zolmar::testing
