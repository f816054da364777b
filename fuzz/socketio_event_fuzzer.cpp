// The events connection as the session reads it: a WebSocket text frame
// holding an Engine.IO packet, a Socket.IO packet in a message, an event
// with JSON arguments handed to its handler. Deep nesting is built in, so
// the fuzzer reaches depths its mutations alone would take long to find.
//
// Input layout: one octet d, then a text T. T is read as a frame, and so is
// the event frame
//   42["transactionConfirmed","transactionConfirmation.t",<n '['>T<n ']'>]
// whose payload nests n + 1 levels at least: n is d below 240, and 50,000
// from 240 up, deep enough that a recursive copy of the value would run out
// of stack (the tests go to 200,000; beyond 64 the parser's path is the same,
// and a frame of this size keeps each run quick).
//
// Property: each frame gives an event with a name and an array of
// arguments, or another packet, or PacketError; an event's arguments nest
// no deeper than the limit, and copying, comparing and writing them out
// (what handlers do) works. The built event frame is refused whenever n
// puts it beyond the limit.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/socketio/engine_packet.hpp"
#include "platform/socketio/socket_packet.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "platform/text/outside_json.hpp"

using namespace zolmar::platform::socketio;
using zolmar::fuzzing::fail;
using zolmar::platform::text::MAX_OUTSIDE_JSON_DEPTH;

namespace {

// Without recursion: the value may be the very thing that is too deep.
std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open = {{&value, 0}};
  while (!open.empty()) {
    const auto [node, above] = open.back();
    open.pop_back();
    if (!node->is_structured())
      continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& child : *node)
      open.emplace_back(&child, above + 1);
  }
  return deepest;
}

// The session's steps for one text frame; true when it gave an event.
bool read_frame(std::string_view frame) {
  try {
    const EnginePacket packet = decode_engine_packet(frame);
    if (packet.type != EnginePacketType::message)
      return false;
    SocketPacket message = decode_socket_packet(packet.data);
    if (message.type != SocketPacketType::event)
      return false;
    ReceivedEvent event = take_event(message);
    if (!event.args.is_array())
      fail("event arguments are not an array");
    // The arguments' array stands where the payload's stood: no deeper.
    if (depth_of(event.args) > MAX_OUTSIDE_JSON_DEPTH)
      fail("event arguments nest deeper than the limit");
    const nlohmann::json copy = event.args;
    if (copy != event.args)
      fail("a copy of the arguments differs");
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  } catch (const PacketError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::size_t arrays = data[0] < 240 ? data[0] : 50'000;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)read_frame(text);

  std::string frame = R"(42["transactionConfirmed","transactionConfirmation.t",)";
  frame.append(arrays, '[');
  frame += text;
  frame.append(arrays, ']');
  frame += ']';
  // The payload array and the arrays built around T, opened before T's first
  // byte: that deep at least, whatever T holds.
  if (read_frame(frame) && 1 + arrays > MAX_OUTSIDE_JSON_DEPTH)
    fail("an event nested beyond the limit was taken");
  return 0;
}
