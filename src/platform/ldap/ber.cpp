/*
 * Writes and reads the BER elements (tag, length, contents) that LDAP messages are made of. The
 * writer appends to one string; a constructed element is opened with begin(), whose marker goes to
 * end() once the contents are written. The reader moves a position through a view and hands out
 * views into the same bytes, so these must outlive every element and nested reader taken from
 * them. ber_frame_size() finds the end of a message in a buffer still being filled. Malformed
 * input throws LdapProtocolError.
 */
#include "platform/ldap/ber.hpp"

#include <string>

#include "platform/ldap/ldap_errors.hpp"
#include "platform/text/hex.hpp"

namespace zolmar::platform::ldap {
namespace {

[[noreturn]] void malformed(std::string_view what, std::string_view problem) {
  throw LdapProtocolError("Malformed LDAP message: " + std::string(what) + ": " +
                          std::string(problem));
}

std::string hex_tag(std::uint8_t tag) {
  std::string out = "0x";
  text::append_hex(out, tag);
  return out;
}

struct Header {
  std::uint8_t tag;
  std::size_t header_size;
  std::size_t length;
};

// Parses tag and length at the front of `data`. Returns nullopt when the
// header itself is cut short; otherwise validates it.
std::optional<Header> parse_header(std::string_view data) {
  if (data.empty())
    return std::nullopt;
  auto tag = static_cast<std::uint8_t>(data[0]);
  // Five set low bits announce a tag number continued in further octets. Refusing them keeps each
  // tag to one octet, which the offsets below rely on.
  if ((tag & 0x1F) == 0x1F)
    malformed("tag", "multi-octet tag numbers are not used by LDAP");
  if (data.size() < 2)
    return std::nullopt;
  auto first = static_cast<std::uint8_t>(data[1]);
  if (first < 0x80)
    return Header{tag, 2, first};
  if (first == 0x80)
    malformed("length", "indefinite length");
  // Long form: the low seven bits count the length octets that follow. 0x82 0x01 0x2C gives count
  // 2, length 300 and a header of 4 bytes.
  std::size_t count = first & 0x7F;
  if (count > 4)
    malformed("length", "length of more than four octets");
  if (data.size() < 2 + count)
    return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    length = (length << 8) | static_cast<std::uint8_t>(data[2 + i]);
  }
  return Header{tag, 2 + count, length};
}

}  // namespace

std::size_t BerWriter::begin(std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  return out_.size();
}

// The length field's own size depends on the contents (one octet for 5 bytes, three for 300), so
// the contents are cut off, the length written and the contents put back. Nested elements must be
// ended innermost first, since everything after the marker counts as contents.
void BerWriter::end(std::size_t marker) {
  std::string contents = out_.substr(marker);
  out_.resize(marker);
  length(contents.size());
  out_ += contents;
}

void BerWriter::length(std::size_t length) {
  if (length < 0x80) {
    out_.push_back(static_cast<char>(length));
    return;
  }
  // Octets are gathered lowest first and pushed in reverse: 300 is stored as 0x2C, 0x01 and
  // written as 0x82 0x01 0x2C.
  char octets[sizeof(std::size_t)];
  int count = 0;
  while (length > 0) {
    octets[count++] = static_cast<char>(length & 0xFF);
    length >>= 8;
  }
  out_.push_back(static_cast<char>(0x80 | count));
  while (count > 0)
    out_.push_back(octets[--count]);
}

void BerWriter::integer(std::int64_t value, std::uint8_t tag) {
  // Two's complement, big-endian, shortest form: drop leading octets that
  // only repeat the sign.
  char octets[8];
  for (int i = 0; i < 8; ++i) {
    octets[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (56 - 8 * i)) & 0xFF);
  }
  // Stopping at 7 keeps one octet for 0 and -1. 128 keeps its leading 0x00 (00 80), as 80 alone
  // would read back as -128.
  int start = 0;
  while (start < 7) {
    auto current = static_cast<std::uint8_t>(octets[start]);
    auto next = static_cast<std::uint8_t>(octets[start + 1]);
    bool redundant = (current == 0x00 && (next & 0x80) == 0) || (current == 0xFF && (next & 0x80));
    if (!redundant)
      break;
    ++start;
  }
  out_.push_back(static_cast<char>(tag));
  length(static_cast<std::size_t>(8 - start));
  out_.append(octets + start, octets + 8);
}

void BerWriter::boolean(bool value, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  out_.push_back(1);
  out_.push_back(value ? static_cast<char>(0xFF) : 0);
}

void BerWriter::octet_string(std::string_view value, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  length(value.size());
  out_.append(value);
}

void BerWriter::null(std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  out_.push_back(0);
}

std::uint8_t BerReader::peek_tag() const {
  if (at_end())
    malformed("element", "missing");
  return static_cast<std::uint8_t>(data_[pos_]);
}

BerElement BerReader::read() {
  std::string_view rest = data_.substr(pos_);
  auto header = parse_header(rest);
  if (!header)
    malformed("element", rest.empty() ? "missing" : "truncated header");
  // parse_header returns a header only if all of it is in the data, so this subtraction cannot
  // wrap.
  if (header->length > rest.size() - header->header_size) {
    malformed("element " + hex_tag(header->tag), "length runs past the end of the data");
  }
  pos_ += header->header_size + header->length;
  return BerElement{header->tag, rest.substr(header->header_size, header->length)};
}

// The tag is checked before anything is consumed, so a mismatch is reported under the caller's
// name for the element and leaves the position unchanged.
BerElement BerReader::read(std::uint8_t expected_tag, std::string_view what) {
  if (at_end())
    malformed(what, "missing");
  if (peek_tag() != expected_tag) {
    malformed(what, "expected tag " + hex_tag(expected_tag) + ", got " + hex_tag(peek_tag()));
  }
  return read();
}

std::int64_t decode_integer(std::string_view contents, std::string_view what) {
  if (contents.empty())
    malformed(what, "empty integer");
  if (contents.size() > 8)
    malformed(what, "integer too large");
  // A set top bit means negative, so the value starts as all ones to extend the sign: FF gives -1,
  // while 00 80 gives 128.
  std::uint64_t value = static_cast<std::uint8_t>(contents[0]) & 0x80 ? ~std::uint64_t{0} : 0;
  for (char octet : contents)
    value = (value << 8) | static_cast<std::uint8_t>(octet);
  return static_cast<std::int64_t>(value);
}

std::int64_t BerReader::read_integer(std::string_view what, std::uint8_t tag) {
  return decode_integer(read(tag, what).contents, what);
}

bool BerReader::read_boolean(std::string_view what, std::uint8_t tag) {
  auto element = read(tag, what);
  if (element.contents.size() != 1)
    malformed(what, "boolean of wrong size");
  // Any non-zero octet counts as true, not just the 0xFF that BerWriter sends.
  return element.contents[0] != 0;
}

std::string_view BerReader::read_octet_string(std::string_view what, std::uint8_t tag) {
  auto element = read(tag, what);
  // BER lets a string be split into nested pieces; only the unsplit form is accepted, so the
  // contents can be returned as they are.
  if (element.constructed())
    malformed(what, "constructed string");
  return element.contents;
}

// This reader moves past the whole element at once, and the returned one sees only its contents,
// so no inner length can reach beyond them. Call expect_end() on it to reject leftovers.
BerReader BerReader::read_constructed(std::string_view what, std::uint8_t tag) {
  return BerReader(read(tag, what).contents);
}

void BerReader::expect_end(std::string_view what) const {
  if (!at_end())
    malformed(what, "unexpected trailing data");
}

// Returns nullopt while the header is incomplete. The size returned may exceed buffer.size(), so
// the caller must wait for that many bytes: 30 0C alone already gives 14. The limit covers header
// and contents, and is checked before the contents have arrived.
std::optional<std::size_t> ber_frame_size(std::string_view buffer, std::size_t max_size) {
  auto header = parse_header(buffer);
  if (!header)
    return std::nullopt;
  if (header->tag != ber_tag::SEQUENCE)
    malformed("message", "does not start with a SEQUENCE");
  if (header->header_size + header->length > max_size) {
    throw LdapProtocolError("LDAP message of " + std::to_string(header->length) +
                            " bytes exceeds the limit of " + std::to_string(max_size) + " bytes");
  }
  return header->header_size + header->length;
}

}  // namespace zolmar::platform::ldap
