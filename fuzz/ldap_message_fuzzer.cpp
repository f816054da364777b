// Bytes from an LDAP server.
//
// Property: ber_frame_size, BerReader and decode_server_message either
// succeed or throw LdapProtocolError; nothing else escapes and nothing reads
// outside the input. A frame size that ber_frame_size announces is exactly
// one element to BerReader. A message that decodes, written again with
// BerWriter in its canonical form, decodes to the same message.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_target.hpp"
#include "platform/ldap/ber.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/ldap_message.hpp"

using namespace zolmar::platform::ldap;
using zolmar::fuzzing::fail;

namespace {

// Reads every element, entering constructed ones, and decodes the contents
// of every INTEGER and ENUMERATED.
void walk(BerReader reader, int depth) {
  // Each read moves past one element; a malformed one throws LdapProtocolError through all levels
  // to the caller.
  while (!reader.at_end()) {
    BerElement element = reader.read();
    // The depth limit bounds the recursion, since a few octets of input are enough for each
    // further level of nesting.
    if (element.constructed() && depth < 64) {
      walk(BerReader(element.contents), depth + 1);
    } else if (element.tag == ber_tag::INTEGER || element.tag == ber_tag::ENUMERATED) {
      (void)decode_integer(element.contents, "value");
    }
  }
}

// Shared by the bind, search-done and extended responses, whose contents start with these fields
// in this order. An empty referral list is left out rather than written as an empty element.
void write_result(BerWriter& out, const LdapResult& result) {
  out.enumerated(result.result_code);
  out.octet_string(result.matched_dn);
  out.octet_string(result.diagnostic_message);
  if (!result.referral.empty()) {
    auto marker = out.begin(0xA3);
    for (const auto& uri : result.referral)
      out.octet_string(uri);
    out.end(marker);
  }
}

// Visitor for write_message with one overload per operation. It holds a reference, so the
// operation lands inside the SEQUENCE that the caller has already opened. The tags are LDAP
// application tags: 0x61 is 0x40 (application) + 0x20 (constructed) + 1.
struct OperationWriter {
  BerWriter& out;

  void operator()(const BindResponse& response) {
    auto marker = out.begin(0x61);
    write_result(out, response.result);
    out.end(marker);
  }
  void operator()(const SearchResultEntry& message) {
    auto marker = out.begin(0x64);
    out.octet_string(message.entry.dn);
    // Markers close from the inside out: values, partial, attributes, then the entry. An attribute
    // without values still gets its empty SET.
    auto attributes = out.begin(ber_tag::SEQUENCE);
    for (const auto& attribute : message.entry.attributes) {
      auto partial = out.begin(ber_tag::SEQUENCE);
      out.octet_string(attribute.type);
      auto values = out.begin(ber_tag::SET);
      for (const auto& value : attribute.values)
        out.octet_string(value);
      out.end(values);
      out.end(partial);
    }
    out.end(attributes);
    out.end(marker);
  }
  void operator()(const SearchResultReference& reference) {
    auto marker = out.begin(0x73);
    for (const auto& uri : reference.uris)
      out.octet_string(uri);
    out.end(marker);
  }
  void operator()(const SearchResultDone& done) {
    auto marker = out.begin(0x65);
    write_result(out, done.result);
    out.end(marker);
  }
  void operator()(const ExtendedResponse& response) {
    auto marker = out.begin(0x78);
    write_result(out, response.result);
    // Written only when present, so that an absent name or value stays distinct from an empty one
    // when same_operation compares the optionals.
    if (response.name)
      out.octet_string(*response.name, 0x8A);
    if (response.value)
      out.octet_string(*response.value, 0x8B);
    out.end(marker);
  }
};

// The outer SEQUENCE holds the message ID and then the operation; it has to be closed before
// take() hands over the bytes.
std::string write_message(const ServerMessage& message) {
  BerWriter out;
  auto marker = out.begin(ber_tag::SEQUENCE);
  out.integer(message.message_id);
  std::visit(OperationWriter{out}, message.operation);
  out.end(marker);
  return out.take();
}

// Equal indexes come first, so the std::get calls on b cannot throw once a has matched. What is
// left after four tests is read as ExtendedResponse.
bool same_operation(const ServerOperation& a, const ServerOperation& b) {
  if (a.index() != b.index())
    return false;
  if (auto* x = std::get_if<BindResponse>(&a))
    return x->result == std::get<BindResponse>(b).result;
  if (auto* x = std::get_if<SearchResultEntry>(&a))
    return x->entry == std::get<SearchResultEntry>(b).entry;
  if (auto* x = std::get_if<SearchResultReference>(&a))
    return x->uris == std::get<SearchResultReference>(b).uris;
  if (auto* x = std::get_if<SearchResultDone>(&a))
    return x->result == std::get<SearchResultDone>(b).result;
  const auto& x = std::get<ExtendedResponse>(a);
  const auto& y = std::get<ExtendedResponse>(b);
  return x.result == y.result && x.name == y.name && x.value == y.value;
}

void decode_and_rewrite(std::string_view frame) {
  ServerMessage message;
  try {
    message = decode_server_message(frame);
  } catch (const LdapProtocolError&) {
    return;
  }
  // Outside the try on purpose: a refusal of our own encoding escapes and ends the run as a
  // finding. Messages are compared, not bytes, because BER allows several encodings of one value,
  // such as length 5 as 05 or 81 05.
  ServerMessage again = decode_server_message(write_message(message));
  if (again.message_id != message.message_id || !same_operation(again.operation, message.operation))
    fail("message changed when written again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zolmar::fuzzing::input_text(data, size);
  try {
    walk(BerReader(input), 0);
  } catch (const LdapProtocolError&) {
  }

  // Stays empty when ber_frame_size throws, which skips the frame checks below.
  std::optional<std::size_t> frame;
  try {
    frame = ber_frame_size(input);
  } catch (const LdapProtocolError&) {
  }
  // An announced frame may be longer than the input: 30 05 followed by three octets announces 7
  // where only 5 are there, so there is nothing to check yet.
  if (frame && *frame <= input.size()) {
    if (*frame > MAX_MESSAGE_SIZE)
      fail("frame larger than the limit");
    // Cut to the announced size, so at_end() fails if the element is shorter than the frame.
    BerReader reader(input.substr(0, *frame));
    (void)reader.read();  // must not throw: the framer vouched for it
    if (!reader.at_end())
      fail("frame is not exactly one element");
    decode_and_rewrite(input.substr(0, *frame));
  }
  // The uncut input also goes to the decoder, which covers incomplete frames and octets after the
  // first one.
  decode_and_rewrite(input);
  return 0;
}
