// Any datagram either decodes or is refused with PacketError; a packet that
// decodes encodes again and decodes to the same attributes (the property the
// decoder's robustness test checks too).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/radius/packet_codec.hpp"
#include "support/radius_round_trip.hpp"

using namespace zolmar::platform::radius;
using zolmar::fuzzing::fail;

namespace {

const Dictionary& dictionary() {
  static const Dictionary loaded =
      Dictionary::load(std::string(ZOLMAR_SOURCE_DIR) + "/resources/dictionary");
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire = zolmar::fuzzing::input_text(data, size);
  const std::string fault = zolmar::testing::radius_round_trip_fault(wire, "secret", dictionary());
  if (!fault.empty())
    fail(fault.c_str());
  return 0;
}
