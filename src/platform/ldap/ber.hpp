#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolmar::platform::ldap {

// Universal and LDAP tag octets used by the codec.
namespace ber_tag {
inline constexpr std::uint8_t BOOLEAN = 0x01;
inline constexpr std::uint8_t INTEGER = 0x02;
inline constexpr std::uint8_t OCTET_STRING = 0x04;
inline constexpr std::uint8_t NULL_VALUE = 0x05;
inline constexpr std::uint8_t ENUMERATED = 0x0A;
inline constexpr std::uint8_t SEQUENCE = 0x30;
inline constexpr std::uint8_t SET = 0x31;
}  // namespace ber_tag

// Largest LDAP message the client accepts from a server. A password check
// reads a handful of small entries; anything near this size is hostile.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 1024 * 1024;

// Builds BER with definite lengths. Constructed elements are opened with
// begin() and closed with end(), which writes the length in front of the
// contents in its shortest form.
class BerWriter {
 public:
  // Opens a constructed element; pass the returned marker to end().
  std::size_t begin(std::uint8_t tag);
  void end(std::size_t marker);

  void integer(std::int64_t value, std::uint8_t tag = ber_tag::INTEGER);
  void enumerated(std::int64_t value) { integer(value, ber_tag::ENUMERATED); }
  void boolean(bool value, std::uint8_t tag = ber_tag::BOOLEAN);
  void octet_string(std::string_view value, std::uint8_t tag = ber_tag::OCTET_STRING);
  void null(std::uint8_t tag = ber_tag::NULL_VALUE);

  const std::string& bytes() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void length(std::size_t length);

  std::string out_;
};

// One element: its tag octet and its contents.
struct BerElement {
  std::uint8_t tag = 0;
  std::string_view contents;

  bool constructed() const noexcept { return (tag & 0x20) != 0; }
};

// Strict reader over a byte range. Only single-octet tags and definite
// lengths are accepted, every length must fit in what is left of the
// enclosing element, and integers must fit in 64 bits. Anything else throws
// LdapProtocolError saying what was wrong; nothing reads outside the range.
class BerReader {
 public:
  explicit BerReader(std::string_view data) : data_(data) {}

  bool at_end() const noexcept { return pos_ == data_.size(); }
  // Tag of the next element; throws when nothing is left.
  std::uint8_t peek_tag() const;

  BerElement read();
  // Reads the next element and throws unless it carries the expected tag;
  // `what` names the field in the error text.
  BerElement read(std::uint8_t expected_tag, std::string_view what);

  std::int64_t read_integer(std::string_view what, std::uint8_t tag = ber_tag::INTEGER);
  std::int64_t read_enumerated(std::string_view what) {
    return read_integer(what, ber_tag::ENUMERATED);
  }
  bool read_boolean(std::string_view what, std::uint8_t tag = ber_tag::BOOLEAN);
  std::string_view read_octet_string(std::string_view what,
                                     std::uint8_t tag = ber_tag::OCTET_STRING);
  // Reader over the contents of the next element (a SEQUENCE by default).
  BerReader read_constructed(std::string_view what, std::uint8_t tag = ber_tag::SEQUENCE);

  // Throws when bytes are left over.
  void expect_end(std::string_view what) const;

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Decodes the contents of an INTEGER or ENUMERATED element.
std::int64_t decode_integer(std::string_view contents, std::string_view what);

// Size of the whole element at the front of `buffer` once its header is
// complete, std::nullopt while more bytes are needed to tell. Throws
// LdapProtocolError for an indefinite or unsupported length and for an
// element larger than `max_size`, so a reader never buffers more than that.
std::optional<std::size_t> ber_frame_size(std::string_view buffer,
                                          std::size_t max_size = MAX_MESSAGE_SIZE);

}  // namespace zolmar::platform::ldap
