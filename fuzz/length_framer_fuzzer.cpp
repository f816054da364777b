// The byte stream of a RADIUS-over-TLS connection, after TLS: packets back
// to back, each with its own length in its header.
//
// Input layout: one octet choosing the size of the pieces the bytes arrive
// in (1 to 256), then the bytes.
//
// Property: LengthFramer hands out frames or throws FramingError, and once
// it has thrown it throws on every later call. Every frame is as long as its
// header says, within 20..4096 octets, and the frames laid end to end are
// the start of the stream. Between two pieces it holds at most one
// unfinished frame and the last piece. How the bytes were cut does not
// matter: fed at once they give the same frames and the same refusal.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/net/length_framer.hpp"

using namespace zolmar::platform::net;
using zolmar::fuzzing::fail;

namespace {

struct Framing {
  std::vector<std::uint8_t> frames;  // laid end to end
  std::size_t count = 0;
  bool refused = false;
};

Framing frame_in_pieces(std::span<const std::uint8_t> bytes, std::size_t piece) {
  const FrameFormat format;
  Framing framing;
  LengthFramer framer(format);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t size = std::min(piece, bytes.size() - at);
    framer.append(bytes.subspan(at, size));
    try {
      while (auto frame = framer.next()) {
        const std::size_t said =
            (std::size_t{(*frame)[format.length_offset]} << 8) | (*frame)[format.length_offset + 1];
        if (frame->size() != said)
          fail("frame not as long as its header says");
        if (frame->size() < format.min_length || frame->size() > format.max_length)
          fail("frame length outside the format's bounds");
        framing.frames.insert(framing.frames.end(), frame->begin(), frame->end());
        ++framing.count;
      }
    } catch (const FramingError&) {
      framing.refused = true;
      try {
        (void)framer.next();
        fail("a broken stream handed out something again");
      } catch (const FramingError&) {
      }
      return framing;
    }
    if (framer.buffered() > format.max_length + size)
      fail("more buffered than one frame and the last piece");
  }
  return framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  const Framing pieces = frame_in_pieces(bytes, piece);
  if (!std::equal(pieces.frames.begin(), pieces.frames.end(), bytes.begin(),
                  bytes.begin() +
                      static_cast<std::ptrdiff_t>(std::min(pieces.frames.size(), bytes.size()))) ||
      pieces.frames.size() > bytes.size())
    fail("frames are not the start of the stream");
  const Framing whole = frame_in_pieces(bytes, std::max<std::size_t>(bytes.size(), 1));
  if (whole.refused != pieces.refused || whole.frames != pieces.frames ||
      whole.count != pieces.count)
    fail("framing depends on how the bytes were cut");
  return 0;
}
