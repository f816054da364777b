// Dictionary text, as the dictionary file holds it.
//
// Property: Dictionary::parse either gives a dictionary or throws
// DictionaryError, whose text starts with "<text>:<line>: " naming a line of
// the input. A dictionary that parses is consistent (every attribute is found
// under its own name and its vendor and code), and the codec works with it:
// a fixed Access-Request either decodes or is refused with PacketError, and a
// packet that decodes encodes and decodes again to the same attributes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/radius/packet_codec.hpp"

using namespace zolmar::platform::radius;
using zolmar::fuzzing::fail;

namespace {

void append_attribute(std::string& out, std::uint8_t type, std::string_view value) {
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(value.size() + 2));
  out.append(value);
}

std::string vendor_specific(std::uint32_t vendor, std::uint8_t type, std::string_view value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((vendor >> shift) & 0xff));
  append_attribute(out, type, value);
  return out;
}

// An Access-Request with attributes of the common kinds: texts, a hidden
// password, an address, integers and two Vendor-Specific attributes.
const std::string& request_datagram() {
  static const std::string datagram = [] {
    std::string attributes;
    append_attribute(attributes, 1, "alice");
    append_attribute(attributes, 2, std::string(16, '\x5a'));
    append_attribute(attributes, 4, std::string("\x0a\x00\x00\x01", 4));
    append_attribute(attributes, 5, std::string("\x00\x00\x00\x07", 4));
    append_attribute(attributes, 6, std::string("\x00\x00\x00\x02", 4));
    append_attribute(attributes, 25, "class-1");
    append_attribute(attributes, 26, vendor_specific(9, 1, "shell:priv-lvl=15"));
    append_attribute(attributes, 26, vendor_specific(311, 25, std::string("\x01\x02\x03", 3)));
    append_attribute(attributes, 33, "proxy-state");
    std::string out = std::string("\x01\x2a", 2);
    std::size_t length = 20 + attributes.size();
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
    out.append(16, '\x11');
    out += attributes;
    return out;
  }();
  return datagram;
}

void check_error_text(std::string_view text, std::string_view input) {
  constexpr std::string_view prefix = "<text>:";
  if (text.substr(0, prefix.size()) != prefix)
    fail("error text does not name the source");
  text.remove_prefix(prefix.size());
  std::size_t digits = 0;
  std::size_t line = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 12)
    line = line * 10 + static_cast<std::size_t>(text[digits++] - '0');
  if (digits == 0 || text.substr(digits, 2) != ": ")
    fail("error text does not name a line");
  std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  if (line < 1 || line > lines)
    fail("error names a line outside the text");
}

void check_codec(const Dictionary& dictionary) {
  std::optional<Packet> packet;
  try {
    packet.emplace(decode(request_datagram(), "secret", dictionary));
  } catch (const PacketError&) {
    return;
  }
  for (const auto& name : packet->names())
    (void)format_values(*packet, name);
  std::string again;
  try {
    again = encode_request(*packet, false);
  } catch (const PacketError&) {
    return;
  }
  Packet back = decode(again, "secret", dictionary);
  if (back.names() != packet->names())
    fail("names changed by encode and decode");
  for (const auto& name : packet->names()) {
    if (back.values(name) != packet->values(name))
      fail("values changed by encode and decode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zolmar::fuzzing::input_text(data, size);
  std::optional<Dictionary> dictionary;
  try {
    dictionary.emplace(Dictionary::parse(text));
  } catch (const DictionaryError& error) {
    check_error_text(error.what(), text);
    return 0;
  }
  for (const auto& definition : dictionary->attributes()) {
    const AttributeDefinition* by_name = dictionary->find(definition.name);
    if (by_name == nullptr || by_name->name != definition.name)
      fail("attribute not found under its name");
    const AttributeDefinition* by_code = dictionary->find(definition.vendor, definition.code);
    if (by_code == nullptr || by_code->vendor != definition.vendor ||
        by_code->code != definition.code)
      fail("attribute not found under its vendor and code");
    if (definition.vendor != 0 && !dictionary->has_vendor(definition.vendor))
      fail("attribute of a vendor the dictionary does not hold");
  }
  check_codec(*dictionary);
  return 0;
}
