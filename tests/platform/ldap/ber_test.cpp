#include "platform/ldap/ber.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/ldap/hex.hpp"
#include "platform/ldap/ldap_errors.hpp"

namespace zolmar::platform::ldap {
namespace {

using testing::from_hex;
using testing::to_hex;

TEST(BerWriterTest, IntegersUseTheShortestTwosComplementForm) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "020100"},
      {1, "020101"},
      {127, "02017f"},
      {128, "02020080"},
      {255, "020200ff"},
      {256, "02020100"},
      {-1, "0201ff"},
      {-128, "020180"},
      {-129, "0202ff7f"},
      {2147483647, "02047fffffff"},
      {INT64_MIN, "02088000000000000000"},
  };
  for (const auto& c : cases) {
    BerWriter out;
    out.integer(c.value);
    EXPECT_EQ(to_hex(out.bytes()), c.hex) << c.value;
    BerReader in(out.bytes());
    EXPECT_EQ(in.read_integer("value"), c.value) << c.value;
  }
}

TEST(BerWriterTest, LengthsSwitchToLongFormFrom128Octets) {
  struct Case {
    std::size_t size;
    const char* header_hex;
  };
  const Case cases[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},
                        {255, "0481ff"}, {256, "04820100"}, {70000, "0483011170"}};
  for (const auto& c : cases) {
    BerWriter out;
    out.octet_string(std::string(c.size, 'x'));
    std::string header = std::string(c.header_hex);
    EXPECT_EQ(to_hex(out.bytes().substr(0, header.size() / 2)), header) << c.size;
    EXPECT_EQ(out.bytes().size(), header.size() / 2 + c.size);
  }
}

TEST(BerWriterTest, NestedElementsGetTheirLengthsPatchedIn) {
  BerWriter out;
  auto outer = out.begin(0x30);
  out.boolean(true);
  auto inner = out.begin(0x31);
  out.octet_string(std::string(200, 'a'));
  out.end(inner);
  out.null();
  out.end(outer);

  BerReader in(out.bytes());
  auto sequence = in.read_constructed("outer");
  in.expect_end("outer");
  EXPECT_TRUE(sequence.read_boolean("flag"));
  auto set = sequence.read_constructed("inner", 0x31);
  EXPECT_EQ(set.read_octet_string("value"), std::string(200, 'a'));
  EXPECT_EQ(sequence.read().tag, 0x05);
  EXPECT_TRUE(sequence.at_end());
}

TEST(BerReaderTest, RefusesMalformedInputWithAProtocolError) {
  enum class Read { element, integer, boolean };
  struct Case {
    const char* name;
    const char* hex;
    Read read;
  };
  const Case cases[] = {
      {"empty input", "", Read::element},
      {"tag without length", "04", Read::element},
      {"length past the end", "0405616263", Read::element},
      {"long length past the end", "048200ff61", Read::element},
      {"long form header cut short", "0482", Read::element},
      {"indefinite length", "3080020101 0000", Read::element},
      {"length of five octets", "04850000000001 61", Read::element},
      {"multi-octet tag number", "1f0100", Read::element},
      {"empty integer", "0200", Read::integer},
      {"integer of nine octets", "0209010000000000000000", Read::integer},
      {"string where an integer belongs", "040161", Read::integer},
      {"boolean of two octets", "01020000", Read::boolean},
  };
  for (const auto& c : cases) {
    const std::string bytes = from_hex(c.hex);
    BerReader in(bytes);
    auto read = [&] {
      switch (c.read) {
        case Read::element:
          in.read();
          break;
        case Read::integer:
          in.read_integer("number");
          break;
        case Read::boolean:
          in.read_boolean("flag");
          break;
      }
    };
    EXPECT_THROW(read(), LdapProtocolError) << c.name;
  }
}

TEST(BerReaderTest, TrailingBytesAreRefusedWhereTheEndIsExpected) {
  const std::string bytes = from_hex("020101 00");
  BerReader in(bytes);
  in.read_integer("id");
  EXPECT_THROW(in.expect_end("message"), LdapProtocolError);
}

TEST(BerFrameSizeTest, NeedsTheWholeHeaderAndEnforcesTheCap) {
  EXPECT_EQ(ber_frame_size(""), std::nullopt);
  EXPECT_EQ(ber_frame_size(from_hex("30")), std::nullopt);
  EXPECT_EQ(ber_frame_size(from_hex("3082 01")), std::nullopt);
  EXPECT_EQ(ber_frame_size(from_hex("3005")), 7u);
  EXPECT_EQ(ber_frame_size(from_hex("30820100")), 4u + 256u);
  EXPECT_EQ(ber_frame_size(from_hex("30820100"), 260), 260u);
  EXPECT_THROW(ber_frame_size(from_hex("30820100"), 259), LdapProtocolError);
  EXPECT_THROW(ber_frame_size(from_hex("3084ffffffff")), LdapProtocolError);
  EXPECT_THROW(ber_frame_size(from_hex("3080")), LdapProtocolError);
  EXPECT_THROW(ber_frame_size(from_hex("0401")), LdapProtocolError);
}

}  // namespace
}  // namespace zolmar::platform::ldap
