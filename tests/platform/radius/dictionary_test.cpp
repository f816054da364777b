/*
 * Checks the dictionary parser from three sides: the project's own dictionary must define a fixed
 * set of attributes, small inline texts must give the right definitions, and bad texts must fail
 * with a message naming the source, line and reason. A definition can be reached by its name or by
 * its vendor and code, where vendor 0 means a standard attribute. Parsing works on text in memory,
 * while loading starts from a path and puts that path in its errors.
 */
#include "platform/radius/dictionary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/radius/radius_test_support.hpp"

namespace zolmar::platform::radius {
namespace {

using ::testing::HasSubstr;
using testing::project_dictionary;

TEST(DictionaryTest, ProjectDictionaryDefinesWhatTheProxyUses) {
  const Dictionary& dictionary = project_dictionary();
  struct Expected {
    const char* name;
    std::uint32_t vendor;
    std::uint8_t code;
    AttributeType type;
  };
  // Each row is name, vendor, code and type. The one row with a vendor other than 0 shares code 1
  // with User-Name, so a lookup by code alone could not tell them apart.
  for (const auto& expected : std::initializer_list<Expected>{
           {"User-Name", 0, 1, AttributeType::string},
           {"User-Password", 0, 2, AttributeType::string},
           {"CHAP-Password", 0, 3, AttributeType::octets},
           {"NAS-IP-Address", 0, 4, AttributeType::ip_addr},
           {"Reply-Message", 0, 18, AttributeType::string},
           {"State", 0, 24, AttributeType::octets},
           {"Class", 0, 25, AttributeType::octets},
           {"Calling-Station-Id", 0, 31, AttributeType::string},
           {"Proxy-State", 0, 33, AttributeType::octets},
           {"Acct-Session-Id", 0, 44, AttributeType::string},
           {"Event-Timestamp", 0, 55, AttributeType::date},
           {"EAP-Message", 0, 79, AttributeType::octets},
           {"Message-Authenticator", 0, 80, AttributeType::octets},
           {"Zolmar-Email", 58231, 1, AttributeType::string},
       }) {
    SCOPED_TRACE(expected.name);
    // Stops the test here if the name is absent, because the pointer from find is dereferenced
    // just below.
    ASSERT_TRUE(dictionary.contains(expected.name));
    const auto* definition = dictionary.find(expected.name);
    EXPECT_EQ(definition->vendor, expected.vendor);
    EXPECT_EQ(definition->code, expected.code);
    EXPECT_EQ(definition->type, expected.type);
    // Compares pointers, not contents: both lookups must lead to the same definition object.
    EXPECT_EQ(dictionary.find(expected.vendor, expected.code), definition);
  }
  EXPECT_TRUE(dictionary.find("User-Password")->hidden);
  EXPECT_FALSE(dictionary.find("User-Name")->hidden);
  EXPECT_EQ(dictionary.vendor_number("Zolmar"), 58231u);
  EXPECT_TRUE(dictionary.has_vendor(58231));
  EXPECT_FALSE(dictionary.contains("user-name"));  // names are exact
  EXPECT_EQ(dictionary.find(0, 17), nullptr);      // 17 is unassigned
  // A missing value name makes at() throw, which also fails the test.
  EXPECT_EQ(dictionary.find("Service-Type")->named_values.at("Framed-User"), 2u);
}

TEST(DictionaryTest, ParsesVendorBlocksFlagsValuesAndOldStyleVendorColumn) {
  // The adjacent literals join into one text, so each "\n" ends a dictionary line. Between them
  // they cover a hexadecimal code, a trailing comment, tabs as separators and a "\r\n" line
  // ending.
  Dictionary dictionary = Dictionary::parse(
      "# comment\n"
      "ATTRIBUTE  Secret-Thing  0x2a  string  encrypt=1   # trailing comment\n"
      "ATTRIBUTE  Kind  5  integer\n"
      "VALUE  Kind  Big  0x10\n"
      "VENDOR  Acme  9\n"
      "ATTRIBUTE  Acme-Old  3  ipaddr  Acme\n"
      "BEGIN-VENDOR Acme\n"
      "\tATTRIBUTE\tAcme-Text\t1\tstring\r\n"
      "END-VENDOR Acme\n"
      "ATTRIBUTE  After-Block  6  octets\n");
  // 0x2a is 2 * 16 + 10 = 42.
  EXPECT_EQ(dictionary.find("Secret-Thing")->code, 42);
  EXPECT_TRUE(dictionary.find("Secret-Thing")->hidden);
  // One VALUE line must fill both directions: name to number here, number to name on the next
  // line.
  EXPECT_EQ(dictionary.find("Kind")->named_values.at("Big"), 16u);
  EXPECT_EQ(dictionary.find("Kind")->value_names.at(16), "Big");
  // The vendor comes from the fourth column here, as this line stands outside the vendor block.
  EXPECT_EQ(dictionary.find("Acme-Old")->vendor, 9u);
  EXPECT_EQ(dictionary.find(9, 1)->name, "Acme-Text");
  // END-VENDOR has to bring the vendor back to 0; otherwise this attribute would land under vendor
  // 9.
  EXPECT_EQ(dictionary.find("After-Block")->vendor, 0u);
}

TEST(DictionaryTest, BadLinesNameFileAndLine) {
  struct Case {
    const char* text;
    const char* line;
    const char* reason;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"ATTRIBUTE A 1 string\nATRIBUTE B 2 string\n", ":2: ", "unknown keyword"},
           {"ATTRIBUTE A 1\n", ":1: ", "expected ATTRIBUTE"},
           {"ATTRIBUTE A 256 string\n", ":1: ", "not in 1..255"},
           {"ATTRIBUTE A 0 string\n", ":1: ", "not in 1..255"},
           {"ATTRIBUTE A x1 string\n", ":1: ", "not in 1..255"},
           {"ATTRIBUTE A 1 text\n", ":1: ", "unknown attribute type 'text'"},
           {"ATTRIBUTE A 1 string encrypt=2\n", ":1: ", "unsupported attribute flag"},
           {"ATTRIBUTE A 1 string\nATTRIBUTE A 2 string\n", ":2: ", "defined twice"},
           {"VALUE A B 1\n", ":1: ", "undefined attribute A"},
           {"ATTRIBUTE A 1 string\nVALUE A B 1\n", ":2: ", "not a number"},
           {"ATTRIBUTE A 1 integer\nVALUE A B 4294967296\n", ":2: ", "not a 32-bit number"},
           {"VENDOR V 0\n", ":1: ", "not in 1..16777215"},
           {"VENDOR V 9 format=2,1\n", ":1: ", "unsupported vendor format"},
           {"BEGIN-VENDOR V\n", ":1: ", "undefined vendor V"},
           {"VENDOR V 9\nBEGIN-VENDOR V\nATTRIBUTE A 1 string\n", ":3: ", "without END-VENDOR"},
           {"VENDOR V 9\nEND-VENDOR V\n", ":2: ", "without matching BEGIN-VENDOR"},
           {"VENDOR V 9\nBEGIN-VENDOR V\nATTRIBUTE A 1 vsa\n", ":3: ", "type vsa"},
           // Names the decoder gives attributes missing from the dictionary:
           // taken by another attribute, received values would be re-encoded
           // under that attribute's code.
           {"ATTRIBUTE Attribute-240 5 integer\n", ":1: ", "kept for attributes"},
           {"VENDOR V 9\nATTRIBUTE Vendor-9-Attribute-1 1 string V\n",
            ":2: ", "kept for attributes"},
           {"ATTRIBUTE Vendor-Specific 4 date\n", ":1: ", "must be the standard attribute 26"},
           {"VENDOR V 9\nBEGIN-VENDOR V\nATTRIBUTE Message-Authenticator 80 octets\n",
            ":3: ", "must be the standard attribute 80"},
       }) {
    SCOPED_TRACE(c.text);
    try {
      // The second argument is just the source name for messages, so "dict.txt" followed by ":2: "
      // must appear in the error.
      Dictionary::parse(c.text, "dict.txt");
      // Reached when parse returns normally. The failure is recorded and the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const DictionaryError& error) {
      EXPECT_THAT(error.what(), HasSubstr(std::string("dict.txt") + c.line));
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
      EXPECT_EQ(error.kind(), "DictionaryError");
    }
  }
}

TEST(DictionaryTest, LoadNamesTheFileItReadsOrCannotRead) {
  auto directory =
      std::filesystem::temp_directory_path() /
      ("zolmar-dictionary-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(directory);
  auto path = directory / "dictionary";
  std::ofstream(path) << "ATTRIBUTE A 1 string\n\nATTRIBUTE B 2 nonsense\n";
  EXPECT_THAT([&] { Dictionary::load(path); },
              ::testing::ThrowsMessage<DictionaryError>(HasSubstr(path.string() + ":3: ")));
  // This name was never created in the directory, so the error has to come from opening the file,
  // not from parsing it.
  EXPECT_THAT([&] { Dictionary::load(directory / "missing"); },
              ::testing::ThrowsMessage<DictionaryError>(HasSubstr("missing")));
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace zolmar::platform::radius
