/*
 * Reads the text of a RADIUS dictionary into tables that find an attribute by name or by vendor
 * and code, and a vendor by name. Dictionary::load reads a file and passes its text to
 * Dictionary::parse, which feeds it line by line to a Parser and takes over the Parser's tables
 * once the last line has passed. Order in the text matters: a VENDOR line comes before its block,
 * and an ATTRIBUTE line before its VALUE lines. The first line that breaks a rule throws
 * DictionaryError, so no half-read dictionary is returned.
 */
#include "platform/radius/dictionary.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace zolmar::platform::radius {
namespace {

struct Keyword {
  std::string_view name;
  AttributeType type;
};

// Read in both directions, by type_from_keyword and type_keyword. The count is written out: more
// entries than it do not compile, and fewer leave an entry with an empty name at the end.
constexpr std::array<Keyword, 15> TYPES{{
    {"string", AttributeType::string},
    {"octets", AttributeType::octets},
    {"ipaddr", AttributeType::ip_addr},
    {"integer", AttributeType::integer},
    {"date", AttributeType::date},
    {"ipv6addr", AttributeType::ipv6_addr},
    {"ipv6prefix", AttributeType::ipv6_prefix},
    {"ifid", AttributeType::interface_id},
    {"integer64", AttributeType::integer64},
    {"byte", AttributeType::byte},
    {"short", AttributeType::short_integer},
    {"signed", AttributeType::signed_integer},
    {"ether", AttributeType::ether},
    {"abinary", AttributeType::abinary},
    {"vsa", AttributeType::vsa},
}};

// The words are views into the line and hold no text of their own, so whatever outlives the line
// must be copied. A carriage return counts as a blank, which lets files with CRLF line ends parse
// like others.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal, or hexadecimal with 0x.
std::optional<std::uint64_t> parse_number(std::string_view word) {
  // "0x1A" gives 26 and "010" gives 10, as a leading zero does not mean octal. "0x" alone is too
  // short for the prefix, is read as decimal and is refused at the "x".
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // The whole word must be used up: "12a" stops at the "a" and is refused, as are a sign and a
  // number beyond 64 bits.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty())
    return std::nullopt;
  return value;
}

bool is_integer_type(AttributeType type) {
  switch (type) {
    case AttributeType::integer:
    case AttributeType::byte:
    case AttributeType::short_integer:
    case AttributeType::signed_integer:
    case AttributeType::integer64:
    case AttributeType::date:
      return true;
    default:
      return false;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Attribute-<n>" and "Vendor-<v>-Attribute-<n>": the names the decoder gives
// attributes missing from the dictionary.
bool is_name_for_unknown(std::string_view name) {
  constexpr std::string_view ATTRIBUTE = "Attribute-";
  constexpr std::string_view VENDOR = "Vendor-";
  if (name.starts_with(ATTRIBUTE))
    return all_digits(name.substr(ATTRIBUTE.size()));
  if (!name.starts_with(VENDOR))
    return false;
  // "Vendor-9-Attribute-1" leaves "9-Attribute-1": digits up to the dash, then the other form.
  // "Vendor-Specific" leaves "Specific", which has no dash, so it is an ordinary name.
  name.remove_prefix(VENDOR.size());
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)))
    return false;
  // The second substr is reached only when the prefix matched, so its start cannot lie past the
  // end, where substr would throw.
  return name.substr(dash + 1).starts_with(ATTRIBUTE) &&
         all_digits(name.substr(dash + 1 + ATTRIBUTE.size()));
}

// The state of one pass over a dictionary text: the tables filled so far, the line being read and
// the vendor block it stands in. Each line is checked against what earlier lines defined, so
// line() must be called in file order and finish() after the last.
class Parser {
 public:
  explicit Parser(std::string_view source) : source_(source) {}

  // Gives the position as "source:line: text". It does not return, and the callers rely on that:
  // they dereference an optional or use an iterator right after the check that calls it.
  [[noreturn]] void fail(const std::string& text) const {
    throw DictionaryError(std::string(source_) + ":" + std::to_string(line_number_) + ": " + text);
  }

  void line(std::size_t number, std::string_view text) {
    line_number_ = number;
    // A "#" starts a comment even in the middle of a word, so no name can contain one. A line that
    // is blank after the cut is skipped but still counted.
    if (auto hash = text.find('#'); hash != std::string_view::npos)
      text = text.substr(0, hash);
    auto words = split_words(text);
    if (words.empty())
      return;
    std::string_view keyword = words[0];
    if (keyword == "ATTRIBUTE") {
      attribute(words);
    } else if (keyword == "VALUE") {
      value(words);
    } else if (keyword == "VENDOR") {
      vendor(words);
    } else if (keyword == "BEGIN-VENDOR") {
      begin_vendor(words);
    } else if (keyword == "END-VENDOR") {
      end_vendor(words);
    } else {
      fail("unknown keyword '" + std::string(keyword) + "'");
    }
  }

  void finish(std::size_t last_line) {
    line_number_ = last_line;
    if (block_vendor_)
      fail("BEGIN-VENDOR " + block_vendor_name_ + " without END-VENDOR");
  }

  // Filled in as lines are read; handed over to the dictionary at the end.
  std::vector<AttributeDefinition> attributes;
  // Both maps hold positions in attributes instead of pointers, because the vector moves its
  // elements as it grows.
  std::map<std::string, std::size_t, std::less<>> by_name;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::size_t> by_code;
  std::map<std::string, std::uint32_t, std::less<>> vendors;

 private:
  void expect_words(const std::vector<std::string_view>& words, std::size_t min, std::size_t max,
                    const char* usage) const {
    if (words.size() < min || words.size() > max)
      fail(std::string("expected ") + usage);
  }

  void attribute(const std::vector<std::string_view>& words) {
    expect_words(words, 4, 5, "ATTRIBUTE <name> <number> <type> [flags]");
    AttributeDefinition definition;
    definition.name = std::string(words[1]);
    auto number = parse_number(words[2]);
    if (!number || *number < 1 || *number > 255) {
      fail("attribute number '" + std::string(words[2]) + "' is not in 1..255");
    }
    definition.code = static_cast<std::uint8_t>(*number);
    auto type = type_from_keyword(words[3]);
    if (!type)
      fail("unknown attribute type '" + std::string(words[3]) + "'");
    definition.type = *type;
    // Vendor 0 stands for the standard attributes, outside any block. Within the block of a vendor
    // numbered 9, code 1 is stored under {9, 1} and does not clash with the standard code 1.
    definition.vendor = block_vendor_.value_or(0);
    if (words.size() == 5)
      flags(definition, words[4]);
    // This check and reserved_names come after flags, which may still change the vendor through an
    // old-style fifth word.
    if (definition.vendor != 0 && definition.type == AttributeType::vsa) {
      fail("a vendor attribute cannot be of type vsa");
    }
    if (by_name.contains(definition.name))
      fail("attribute " + definition.name + " defined twice");
    reserved_names(definition);
    std::size_t index = attributes.size();
    // The index is taken before push_back, so it is the position the definition is about to get.
    // The name is used here before the definition is moved away.
    by_name.emplace(definition.name, index);
    // A second name for a code is an alias for writing; reading uses the first.
    by_code.emplace(std::pair{definition.vendor, definition.code}, index);
    attributes.push_back(std::move(definition));
  }

  // The decoder names attributes the dictionary lacks itself, and a packet
  // keeps all values of one name together: a definition taking such a name
  // for another attribute would make the encoder send values under the wrong
  // code.
  void reserved_names(const AttributeDefinition& definition) const {
    if (is_name_for_unknown(definition.name)) {
      fail("attribute name " + definition.name +
           " is kept for attributes the dictionary does not define");
    }
    // The check goes from name to code only: another name may still be given to code 26 or 80.
    constexpr std::pair<std::string_view, std::uint8_t> FIXED[] = {{"Vendor-Specific", 26},
                                                                   {"Message-Authenticator", 80}};
    for (const auto& [name, code] : FIXED) {
      if (definition.name == name && (definition.vendor != 0 || definition.code != code)) {
        fail(std::string(name) + " must be the standard attribute " + std::to_string(code));
      }
    }
  }

  // A vendor named in the fifth word replaces the one of the enclosing block, and it must have
  // been defined on an earlier line. Otherwise the word is a comma-separated list:
  // "encrypt=1,concat" is taken as two flags, and an unknown flag is refused instead of being
  // ignored.
  void flags(AttributeDefinition& definition, std::string_view text) {
    // An old-style fifth word names the vendor instead of flags.
    if (auto vendor = vendors.find(text); vendor != vendors.end()) {
      definition.vendor = vendor->second;
      return;
    }
    while (!text.empty()) {
      auto comma = text.find(',');
      std::string_view flag = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
      if (flag == "encrypt=1") {
        definition.hidden = true;
      } else if (flag == "concat") {
        // Long values arrive split over several attributes; each is kept.
      } else {
        fail("unsupported attribute flag '" + std::string(flag) + "'");
      }
    }
  }

  void value(const std::vector<std::string_view>& words) {
    expect_words(words, 4, 4, "VALUE <attribute> <value-name> <number>");
    auto found = by_name.find(words[1]);
    if (found == by_name.end()) {
      fail("VALUE for undefined attribute " + std::string(words[1]));
    }
    // The values belong to the definition of this name. Those given under an alias stay with the
    // alias and are not seen by a lookup by code, which finds the first definition.
    AttributeDefinition& definition = attributes[found->second];
    if (!is_integer_type(definition.type)) {
      fail("VALUE for attribute " + definition.name + ", which is not a number");
    }
    auto number = parse_number(words[3]);
    // The limit holds for integer64 attributes too, and it makes the cast below lossless.
    if (!number || *number > 0xffffffffu) {
      fail("value number '" + std::string(words[3]) + "' is not a 32-bit number");
    }
    auto numeric = static_cast<std::uint32_t>(*number);
    // A repeated value name takes the number of its latest line.
    definition.named_values.insert_or_assign(std::string(words[2]), numeric);
    definition.value_names.emplace(numeric, std::string(words[2]));
  }

  void vendor(const std::vector<std::string_view>& words) {
    expect_words(words, 3, 4, "VENDOR <vendor-name> <number> [format=1,1]");
    auto number = parse_number(words[2]);
    // Zero is refused because it marks standard attributes in the tables; the upper bound is the
    // largest 24-bit number.
    if (!number || *number == 0 || *number > 0xffffffu) {
      fail("vendor number '" + std::string(words[2]) + "' is not in 1..16777215");
    }
    if (words.size() == 4 && words[3] != "format=1,1") {
      fail("unsupported vendor format '" + std::string(words[3]) + "'");
    }
    // Only names must differ: two vendor names may share one number.
    if (vendors.contains(words[1]))
      fail("vendor " + std::string(words[1]) + " defined twice");
    vendors.emplace(std::string(words[1]), static_cast<std::uint32_t>(*number));
  }

  void begin_vendor(const std::vector<std::string_view>& words) {
    expect_words(words, 2, 2, "BEGIN-VENDOR <vendor-name>");
    if (block_vendor_)
      fail("BEGIN-VENDOR inside the block of " + block_vendor_name_);
    auto found = vendors.find(words[1]);
    if (found == vendors.end())
      fail("BEGIN-VENDOR of undefined vendor " + std::string(words[1]));
    // The name is kept beside the number because END-VENDOR is matched by name, and two names can
    // have the same number.
    block_vendor_ = found->second;
    block_vendor_name_ = std::string(words[1]);
  }

  void end_vendor(const std::vector<std::string_view>& words) {
    expect_words(words, 2, 2, "END-VENDOR <vendor-name>");
    if (!block_vendor_ || words[1] != block_vendor_name_) {
      fail("END-VENDOR " + std::string(words[1]) + " without matching BEGIN-VENDOR");
    }
    block_vendor_.reset();
    block_vendor_name_.clear();
  }

  std::string_view source_;
  std::size_t line_number_ = 0;
  std::optional<std::uint32_t> block_vendor_;
  std::string block_vendor_name_;
};

}  // namespace

std::string_view type_keyword(AttributeType type) {
  for (const auto& keyword : TYPES) {
    if (keyword.type == type)
      return keyword.name;
  }
  // Reached for a type that TYPES does not list.
  return "octets";
}

std::optional<AttributeType> type_from_keyword(std::string_view keyword) {
  for (const auto& entry : TYPES) {
    if (entry.name == keyword)
      return entry.type;
  }
  return std::nullopt;
}

// The size in bytes of a value of the type, or nothing where the type sets no single length, as
// for string, octets and ipv6prefix.
std::optional<std::size_t> fixed_size(AttributeType type) {
  switch (type) {
    case AttributeType::ip_addr:
    case AttributeType::integer:
    case AttributeType::date:
    case AttributeType::signed_integer:
      return 4;
    case AttributeType::ipv6_addr:
      return 16;
    case AttributeType::interface_id:
    case AttributeType::integer64:
      return 8;
    case AttributeType::byte:
      return 1;
    case AttributeType::short_integer:
      return 2;
    case AttributeType::ether:
      return 6;
    default:
      return std::nullopt;
  }
}

Dictionary Dictionary::load(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw DictionaryError("cannot read dictionary file " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    throw DictionaryError("cannot read dictionary file " + path.string());
  // The temporary path string lives until parse returns, which is long enough for the Parser's
  // view of it.
  return parse(text.str(), path.string());
}

Dictionary Dictionary::parse(std::string_view text, std::string_view source_name) {
  Dictionary dictionary;
  Parser parser(source_name);
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    // The last line needs no newline: find then gives npos and substr takes the rest. A newline at
    // the very end does not count as one more empty line.
    auto end = text.find('\n');
    parser.line(number, text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  parser.finish(number);
  // The positions in both maps refer to this vector, so the tables must be handed over together
  // and unchanged in order.
  dictionary.attributes_ = std::move(parser.attributes);
  dictionary.by_name_ = std::move(parser.by_name);
  dictionary.by_code_ = std::move(parser.by_code);
  dictionary.vendors_ = std::move(parser.vendors);
  return dictionary;
}

bool Dictionary::contains(std::string_view attribute_name) const {
  return by_name_.find(attribute_name) != by_name_.end();
}

// Gives null for an unknown name. The pointer leads into the dictionary's own storage, so the
// dictionary must outlive its use.
const AttributeDefinition* Dictionary::find(std::string_view attribute_name) const {
  auto found = by_name_.find(attribute_name);
  return found == by_name_.end() ? nullptr : &attributes_[found->second];
}

// Standard attributes are found under vendor 0. Where several names share a code, the one defined
// first is returned.
const AttributeDefinition* Dictionary::find(std::uint32_t vendor, std::uint8_t code) const {
  auto found = by_code_.find({vendor, code});
  return found == by_code_.end() ? nullptr : &attributes_[found->second];
}

std::optional<std::uint32_t> Dictionary::vendor_number(std::string_view vendor_name) const {
  auto found = vendors_.find(vendor_name);
  if (found == vendors_.end())
    return std::nullopt;
  return found->second;
}

// The table is keyed by name, so a number is found by going through all of it. The answer for 0 is
// false, as no VENDOR line may use it.
bool Dictionary::has_vendor(std::uint32_t vendor) const {
  for (const auto& [name, number] : vendors_) {
    if (number == vendor)
      return true;
  }
  return false;
}

}  // namespace zolmar::platform::radius
