#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_error.hpp"

namespace zolmar::platform::radius {

// How an attribute's value octets are read. The names are the keywords of the
// dictionary file: "string" is UTF-8 text, "octets" raw binary.
enum class AttributeType {
  string,
  octets,
  ip_addr,
  integer,
  date,
  ipv6_addr,
  ipv6_prefix,
  interface_id,
  integer64,
  byte,
  short_integer,
  signed_integer,
  ether,
  abinary,
  vsa,
};

// The keyword of a type ("integer"), and back; nullopt for an unknown keyword.
std::string_view type_keyword(AttributeType type);
std::optional<AttributeType> type_from_keyword(std::string_view keyword);

// Octets a value of the type must have on the wire, nullopt when it varies.
std::optional<std::size_t> fixed_size(AttributeType type);

// One attribute of the dictionary. Standard attributes have vendor 0; a
// vendor attribute's code is its vendor-type inside Vendor-Specific.
struct AttributeDefinition {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint8_t code = 0;
  AttributeType type = AttributeType::octets;
  // Hidden on the wire like User-Password (flag encrypt=1): the packet keeps
  // the hidden octets and the value reads as octets.
  bool hidden = false;
  // Named integer values (VALUE lines): name -> number, and back.
  std::map<std::string, std::uint32_t, std::less<>> named_values;
  std::map<std::uint32_t, std::string> value_names;
};

// A dictionary file that cannot be read or has a bad line. The text starts
// with "<file>:<line>: " when a line is at fault.
using DictionaryError = NamedErrorOf<"DictionaryError">;

// The attribute dictionary, read from a text file of lines
//   ATTRIBUTE <name> <number> <type> [flags]
//   VALUE <attribute> <value-name> <number>
//   VENDOR <vendor-name> <number>
//   BEGIN-VENDOR <vendor-name> / END-VENDOR <vendor-name>
// with '#' comments. Attribute names are matched exactly. Immutable once
// loaded; packets keep a pointer to it, so it must outlive them.
class Dictionary {
 public:
  Dictionary() = default;

  // Reads the file at `path`. Fails with DictionaryError naming the file and
  // line of the first bad line, or the file when it cannot be read.
  static Dictionary load(const std::filesystem::path& path);
  // Reads dictionary text; `source_name` stands for the file in error texts.
  static Dictionary parse(std::string_view text, std::string_view source_name = "<text>");

  bool contains(std::string_view attribute_name) const;
  // nullptr when unknown.
  const AttributeDefinition* find(std::string_view attribute_name) const;
  const AttributeDefinition* find(std::uint32_t vendor, std::uint8_t code) const;

  std::optional<std::uint32_t> vendor_number(std::string_view vendor_name) const;
  // Whether the vendor is defined here, so that its Vendor-Specific
  // sub-attributes are read one by one.
  bool has_vendor(std::uint32_t vendor) const;

  // Every attribute, in the order of the file.
  const std::vector<AttributeDefinition>& attributes() const { return attributes_; }

 private:
  std::vector<AttributeDefinition> attributes_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::size_t> by_code_;
  std::map<std::string, std::uint32_t, std::less<>> vendors_;
};

}  // namespace zolmar::platform::radius
