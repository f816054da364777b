#include "platform/net/length_framer.hpp"

#include <string>

namespace zolmar::platform::net {

LengthFramer::LengthFramer(FrameFormat format) : format_(format) {}

void LengthFramer::append(std::span<const std::uint8_t> bytes) {
  // The frames handed out are gone; what remains moves to the front, so the
  // buffer never holds more than one partial frame and this append.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::span<const std::uint8_t>> LengthFramer::next() {
  const std::size_t header = format_.length_offset + 2;
  if (broken_)
    throw FramingError("the stream was cut off at a bad frame length");
  if (buffered() < header) {
    // Drained: a stream between frames holds no buffer.
    if (buffered() == 0 && buffer_.capacity() > 0) {
      std::vector<std::uint8_t>().swap(buffer_);
      start_ = 0;
    }
    return std::nullopt;
  }
  const std::uint8_t* frame = buffer_.data() + start_;
  const std::size_t length =
      (std::size_t{frame[format_.length_offset]} << 8) | frame[format_.length_offset + 1];
  if (length < format_.min_length || length > format_.max_length || length < header) {
    broken_ = true;
    throw FramingError("frame length " + std::to_string(length) + " is outside " +
                       std::to_string(format_.min_length) + ".." +
                       std::to_string(format_.max_length));
  }
  if (buffered() < length)
    return std::nullopt;
  start_ += length;
  return std::span<const std::uint8_t>(frame, length);
}

}  // namespace zolmar::platform::net
