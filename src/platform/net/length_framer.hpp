#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/named_error.hpp"

namespace zolmar::platform::net {

// A frame's header gives a length the stream cannot carry: the bytes after it
// can no longer be told apart, so the stream must end.
using FramingError = NamedErrorOf<"FramingError">;

// Where a frame's length is and which lengths a stream may carry.
struct FrameFormat {
  std::size_t length_offset = 2;
  std::size_t min_length = 20;
  std::size_t max_length = 4096;
};

// Cuts a byte stream into the frames sent back to back on it, each of which
// holds its own total length as a big-endian 16-bit number at a fixed offset
// of its header (RADIUS over TCP or TLS: offset 2, 20 to 4096 bytes).
//
// Holds at most one incomplete frame besides the bytes of the last append:
// a sender cannot make it grow by announcing a long frame. Once every frame
// has been handed out, next() gives its memory back.
class LengthFramer {
 public:
  explicit LengthFramer(FrameFormat format = {});

  // Bytes as they arrived, cut anywhere.
  void append(std::span<const std::uint8_t> bytes);

  // The next complete frame, valid until the next call of append or next; no
  // value until more bytes arrive. Throws FramingError once a header gives a
  // length outside the format's bounds (and again on every later call).
  std::optional<std::span<const std::uint8_t>> next();

  // Bytes received and not yet handed out as a frame.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  FrameFormat format_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace zolmar::platform::net
