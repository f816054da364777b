// Bytes from a Redis server (the shared store), as the connection reads them.
//
// Input layout: one octet choosing the size of the pieces the bytes arrive
// in (1 to 64), then the bytes.
//
// Property: RespReader hands out whole replies or throws RespProtocolError
// (the connection is then dropped, so the run stops there). Between two
// pieces it never holds more than its reply limit and the last piece. How
// the bytes were cut does not matter: the same bytes fed at once give the
// same replies and the same refusal.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/redis/resp_reader.hpp"

using namespace zolmar::platform::redis;
using zolmar::fuzzing::fail;

namespace {

// Small, so that inputs reach it.
constexpr std::size_t MAX_REPLY_BYTES = 512;

struct Reading {
  std::vector<RespValue> replies;
  bool refused = false;
};

Reading read_in_pieces(std::string_view bytes, std::size_t piece) {
  Reading reading;
  RespReader reader(MAX_REPLY_BYTES);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t size = std::min(piece, bytes.size() - at);
    reader.feed(bytes.substr(at, size));
    try {
      while (auto reply = reader.next())
        reading.replies.push_back(std::move(*reply));
    } catch (const RespProtocolError&) {
      reading.refused = true;
      return reading;
    }
    if (reader.buffered() > MAX_REPLY_BYTES + size)
      fail("more buffered than the reply limit and the last piece");
  }
  return reading;
}

std::size_t depth_of(const RespValue& value) {
  std::size_t deepest = 0;
  for (const auto& element : value.elements)
    deepest = std::max(deepest, depth_of(element));
  return deepest + (value.type == RespValue::Type::array ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view bytes = zolmar::fuzzing::input_text(data + 1, size - 1);

  const Reading pieces = read_in_pieces(bytes, piece);
  for (const auto& reply : pieces.replies) {
    // Depth is checked before a level is read; MAX_DEPTH levels below the top.
    if (depth_of(reply) > RespReader::MAX_DEPTH + 1)
      fail("reply nests deeper than allowed");
  }
  const Reading whole = read_in_pieces(bytes, std::max<std::size_t>(bytes.size(), 1));
  if (whole.refused != pieces.refused)
    fail("refused in pieces but not whole, or the other way round");
  if (whole.replies != pieces.replies)
    fail("replies depend on how the bytes were cut");
  return 0;
}
