/*
 * Builds the BER form of client requests and decodes server replies into a ServerMessage. Each
 * encoder hands message() a lambda; message() writes the envelope and the message ID, and the
 * lambda appends its operation inside. Decoding runs the other way: decode_server_message() opens
 * the envelope, chooses a branch by the operation's tag and passes a sub-reader to read_result(),
 * read_entry() or read_extended(), which must consume fields in wire order. No state is kept
 * between calls, so pairing replies with requests by ID is left to the caller.
 */
#include "platform/ldap/ldap_message.hpp"

#include <cctype>

#include "platform/ldap/ber.hpp"
#include "platform/ldap/ldap_errors.hpp"

namespace zolmar::platform::ldap {
namespace {

// Each tag is the sum of its class, the constructed bit 0x20 and a number: 0x63 is application
// class 0x40 + 0x20 + 3, while 0x42 is application 2 without the constructed bit.
constexpr std::uint8_t TAG_BIND_REQUEST = 0x60;
constexpr std::uint8_t TAG_BIND_RESPONSE = 0x61;
constexpr std::uint8_t TAG_UNBIND_REQUEST = 0x42;
constexpr std::uint8_t TAG_SEARCH_REQUEST = 0x63;
constexpr std::uint8_t TAG_SEARCH_RESULT_ENTRY = 0x64;
constexpr std::uint8_t TAG_SEARCH_RESULT_DONE = 0x65;
constexpr std::uint8_t TAG_SEARCH_RESULT_REFERENCE = 0x73;
constexpr std::uint8_t TAG_EXTENDED_REQUEST = 0x77;
constexpr std::uint8_t TAG_EXTENDED_RESPONSE = 0x78;
constexpr std::uint8_t TAG_SIMPLE_AUTH = 0x80;
constexpr std::uint8_t TAG_REFERRAL = 0xA3;
constexpr std::uint8_t TAG_CONTROLS = 0xA0;
// Equal to TAG_SIMPLE_AUTH without conflict: a context tag has meaning only inside the operation
// that encloses it.
constexpr std::uint8_t TAG_EXTENDED_REQUEST_NAME = 0x80;
constexpr std::uint8_t TAG_EXTENDED_REQUEST_VALUE = 0x81;
constexpr std::uint8_t TAG_EXTENDED_RESPONSE_NAME = 0x8A;
constexpr std::uint8_t TAG_EXTENDED_RESPONSE_VALUE = 0x8B;
constexpr std::uint8_t TAG_SASL_CREDENTIALS = 0x87;

constexpr int LDAP_VERSION = 3;

// Wraps an operation in LDAPMessage ::= SEQUENCE { messageID, protocolOp }.
template <typename WriteOperation>
std::string message(std::int32_t message_id, WriteOperation write_operation) {
  BerWriter out;
  // The operation must be written between begin() and end() to land inside the envelope, after the
  // ID.
  auto marker = out.begin(ber_tag::SEQUENCE);
  out.integer(message_id);
  write_operation(out);
  out.end(marker);
  return out.take();
}

[[noreturn]] void malformed(std::string_view problem) {
  throw LdapProtocolError("Malformed LDAP message: " + std::string(problem));
}

// Reads the LDAPResult components from an operation's contents, leaving any
// operation-specific fields after them unread.
LdapResult read_result(BerReader& in) {
  LdapResult result;
  auto code = in.read_enumerated("resultCode");
  // Keeps the cast below lossless: 2147483647 passes, 2147483648 and -1 are refused.
  if (code < 0 || code > 0x7FFFFFFF)
    malformed("resultCode out of range");
  result.result_code = static_cast<int>(code);
  result.matched_dn = in.read_octet_string("matchedDN");
  result.diagnostic_message = in.read_octet_string("diagnosticMessage");
  // The referral is optional, so its tag decides. Another tag here, such as 0x87 in a bind
  // response, stays unread for the caller.
  if (!in.at_end() && in.peek_tag() == TAG_REFERRAL) {
    auto uris = in.read_constructed("referral", TAG_REFERRAL);
    while (!uris.at_end())
      result.referral.emplace_back(uris.read_octet_string("referral URI"));
    // With an empty list refused, an empty `referral` in the result means that the field was
    // absent.
    if (result.referral.empty())
      malformed("empty referral");
  }
  return result;
}

SearchResultEntry read_entry(BerReader& in) {
  SearchResultEntry message;
  message.entry.dn = in.read_octet_string("objectName");
  auto attributes = in.read_constructed("attributes");
  while (!attributes.at_end()) {
    auto partial = attributes.read_constructed("PartialAttribute");
    Attribute attribute;
    attribute.type = partial.read_octet_string("attribute type");
    auto values = partial.read_constructed("attribute values", ber_tag::SET);
    // An empty SET is accepted and gives an attribute without values, as a types_only search
    // returns.
    while (!values.at_end())
      attribute.values.emplace_back(values.read_octet_string("value"));
    partial.expect_end("PartialAttribute");
    message.entry.attributes.push_back(std::move(attribute));
  }
  in.expect_end("SearchResultEntry");
  return message;
}

// Both optional fields are tested once, name before value, so a name that follows the value is
// left over and fails expect_end(). An absent field stays nullopt, distinct from one sent empty.
ExtendedResponse read_extended(BerReader& in) {
  ExtendedResponse message;
  message.result = read_result(in);
  if (!in.at_end() && in.peek_tag() == TAG_EXTENDED_RESPONSE_NAME) {
    message.name = std::string(in.read_octet_string("responseName", TAG_EXTENDED_RESPONSE_NAME));
  }
  if (!in.at_end() && in.peek_tag() == TAG_EXTENDED_RESPONSE_VALUE) {
    message.value = std::string(in.read_octet_string("responseValue", TAG_EXTENDED_RESPONSE_VALUE));
  }
  in.expect_end("ExtendedResponse");
  return message;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative arguments other than EOF, and an octet such as 0xE9 is
    // negative where char is signed, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the first match if a type occurs twice. The pointer refers into this entry, so it lasts
// only while `attributes` is unchanged; a non-null result may still point to an empty list.
const std::vector<std::string>* SearchEntry::find(std::string_view type) const {
  for (const auto& attribute : attributes) {
    if (iequals(attribute.type, type))
      return &attribute.values;
  }
  return nullptr;
}

std::string encode_bind_request(std::int32_t message_id, std::string_view dn,
                                std::string_view password) {
  // Capturing by reference is sound because message() runs the lambda before it returns.
  return message(message_id, [&](BerWriter& out) {
    auto marker = out.begin(TAG_BIND_REQUEST);
    out.integer(LDAP_VERSION);
    out.octet_string(dn);
    out.octet_string(password, TAG_SIMPLE_AUTH);
    out.end(marker);
  });
}

std::string encode_search_request(std::int32_t message_id, const SearchRequest& request) {
  return message(message_id, [&](BerWriter& out) {
    auto marker = out.begin(TAG_SEARCH_REQUEST);
    out.octet_string(request.base_dn);
    // Scope and alias handling go out as their enumerator values, so renumbering those enums
    // changes the wire format.
    out.enumerated(static_cast<int>(request.scope));
    out.enumerated(static_cast<int>(request.deref_aliases));
    out.integer(request.size_limit);
    out.integer(request.time_limit);
    out.boolean(request.types_only);
    encode_filter(out, request.filter);
    // Written even when no attributes are named, since the list itself is a required field.
    auto attributes = out.begin(ber_tag::SEQUENCE);
    for (const auto& attribute : request.attributes)
      out.octet_string(attribute);
    out.end(attributes);
    out.end(marker);
  });
}

std::string encode_unbind_request(std::int32_t message_id) {
  return message(message_id, [](BerWriter& out) { out.null(TAG_UNBIND_REQUEST); });
}

std::string encode_extended_request(std::int32_t message_id, std::string_view oid,
                                    const std::optional<std::string>& value) {
  return message(message_id, [&](BerWriter& out) {
    auto marker = out.begin(TAG_EXTENDED_REQUEST);
    out.octet_string(oid, TAG_EXTENDED_REQUEST_NAME);
    // nullopt leaves the field out, whereas an empty string is still written as a value of zero
    // length.
    if (value)
      out.octet_string(*value, TAG_EXTENDED_REQUEST_VALUE);
    out.end(marker);
  });
}

ServerMessage decode_server_message(std::string_view frame) {
  BerReader outer(frame);
  BerReader in = outer.read_constructed("LDAPMessage");
  // The frame must hold exactly one message; trailing bytes are an error.
  outer.expect_end("LDAPMessage");

  ServerMessage message;
  auto id = in.read_integer("messageID");
  // Zero is accepted, as LDAP servers use it for unsolicited notifications.
  if (id < 0 || id > 0x7FFFFFFF)
    malformed("messageID out of range");
  message.message_id = static_cast<std::int32_t>(id);

  auto tag = in.peek_tag();
  // Reads with the tag just peeked, leaving it to the switch to decide which operations are
  // acceptable.
  BerReader op = in.read_constructed("protocolOp", tag);
  switch (tag) {
    case TAG_BIND_RESPONSE: {
      BindResponse response{read_result(op)};
      // Read only to step over it: the credentials are dropped, and anything after them fails
      // expect_end().
      if (!op.at_end())
        op.read_octet_string("serverSaslCreds", TAG_SASL_CREDENTIALS);
      op.expect_end("BindResponse");
      message.operation = std::move(response);
      break;
    }
    case TAG_SEARCH_RESULT_ENTRY:
      message.operation = read_entry(op);
      break;
    case TAG_SEARCH_RESULT_REFERENCE: {
      SearchResultReference reference;
      while (!op.at_end())
        reference.uris.emplace_back(op.read_octet_string("reference URI"));
      if (reference.uris.empty())
        malformed("empty SearchResultReference");
      message.operation = std::move(reference);
      break;
    }
    case TAG_SEARCH_RESULT_DONE: {
      SearchResultDone done{read_result(op)};
      op.expect_end("SearchResultDone");
      message.operation = std::move(done);
      break;
    }
    case TAG_EXTENDED_RESPONSE:
      message.operation = read_extended(op);
      break;
    default:
      malformed("unexpected protocolOp tag " + std::to_string(tag));
  }

  // Controls are consumed and discarded so that the end check passes; any other tag here is
  // refused.
  if (!in.at_end())
    in.read(TAG_CONTROLS, "controls");
  in.expect_end("LDAPMessage");
  return message;
}

}  // namespace zolmar::platform::ldap
