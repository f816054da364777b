#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exceptions.hpp"
#include "common/string_enum.hpp"
#include "platform/named_error.hpp"

namespace zolmar {

using ConfigJson = nlohmann::ordered_json;

// A value of the wrong JSON kind for its key (null in an integer key, a
// number in a boolean key, a list in a text key, a non-text name in a list).
// Like its base it never leaves AbstractConfigParser::parse, which turns it
// into a ConfigException naming the section.
class ConfigValueTypeException
    : public platform::NamedErrorOf<"ConfigValueTypeException", ConfigValueException> {
 public:
  ConfigValueTypeException(ConfigJson value, std::string field_name, std::string expected)
      : NamedErrorOf(std::move(value), std::move(field_name)), expected_(std::move(expected)) {}
  // "an integer", "a text", ...
  const std::string& expected() const { return expected_; }

 private:
  std::string expected_;
};

// The keys the section parsers look up, per JSON object, while one lives on
// the thread: this is what makes a key known, so a key that a parser starts
// to read is known from then on, with no list to keep beside the parser. A
// key of the file that no parser asked for is one the proxy ignores.
//
// A parser therefore looks up every key of its section whatever the other
// settings say (a key that matters only in one mode or for one transport is
// still read), or that key is reported as unknown where it is set aside.
class KeyLookups {
 public:
  using Keys = std::set<std::string, std::less<>>;

  // Records on this thread until it ends (a nested one records alone).
  KeyLookups();
  ~KeyLookups();
  KeyLookups(const KeyLookups&) = delete;
  KeyLookups& operator=(const KeyLookups&) = delete;

  // The keys looked up in `object` (empty when none); `object` is the very
  // object the parser was given, not a copy.
  const Keys& of(const ConfigJson& object) const;

  // Called by every lookup of a key; does nothing when nobody records.
  static void note(const ConfigJson& object, std::string_view key);

 private:
  std::map<const ConfigJson*, Keys> keys_;
  KeyLookups* outer_;
};

// Shared machinery of the section parsers (ProxyConfig, RadiusConfig,
// LdapConfig): section lookup, the value converters and the messages.
//
// A section class supplies
//   static Derived parse_section(const ConfigJson& section,
//                                const std::string& section_name, Options...);
// and is built through AbstractConfigParser<Derived>::parse, which looks the
// section up in the top-level object and turns every ConfigValueException
// raised by the converters into a ConfigException. A class without its own
// parse_section does not compile.
class ConfigParserBase {
 public:
  // A value as written inside a message: a text unchanged and unquoted, a
  // number in decimal, everything else (true, false, null, lists, objects)
  // as compact JSON, so an empty list reads "[]".
  static std::string render_value(const ConfigJson& value);

  // JSON truth: false, null, 0, 0.0, "", [] and {} are false.
  static bool truth(const ConfigJson& value);

  // Keys whose values never appear in a message: the message names the key.
  static bool is_secret_field(std::string_view field_name);

  // Keys holding a URL, whose user information (a password, perhaps) a
  // message never shows: "https://***@host".
  static bool is_url_field(std::string_view field_name);

  // "Invalid config value: {value} provided for field {key} in section {section}."
  // (or the type variant), the value left out for secret keys and without
  // its user information for URL keys.
  static std::string message_for(const ConfigValueException& error, std::string_view section_name);

 protected:
  // Integer kind: a JSON number (fraction cut off toward zero) or a text
  // holding a decimal integer (blanks around it and a sign allowed). Other
  // texts, and numbers beyond 64 bits, are invalid values; true, false,
  // null, lists and objects are of the wrong kind.
  static std::int64_t parse_int_value(const ConfigJson& value, std::string_view field_name);

  // Boolean kind: true/false, or "true"/"false" in any letter case. Other
  // texts are invalid values; numbers, null, lists and objects are of the
  // wrong kind.
  static bool parse_bool_value(const ConfigJson& value, std::string_view field_name);

  // List-of-names kind: a non-empty list of texts, or one text split at ",";
  // every name trimmed of blanks, order and duplicates kept. A text always
  // gives at least one (possibly empty) name. An empty list, a number, true,
  // false, null or an object is an invalid value; a list element that is not
  // a text is of the wrong kind.
  static std::vector<std::string> split_comma_separated_string(const ConfigJson& value,
                                                               std::string_view field_name);

  // Text kind (raw keys holding a text): a text as is, a number in decimal.
  // true, false, null, lists and objects are of the wrong kind.
  static std::string parse_text_value(const ConfigJson& value, std::string_view field_name);

  // The member `key` of `section`, or nullptr when missing. Every key the
  // parsers read goes through here, and is noted as known (KeyLookups).
  static const ConfigJson* member(const ConfigJson& section, std::string_view key);

  // Text with a default: missing gives `fallback`, anything present goes
  // through parse_text_value (so null is refused).
  static std::string text_or(const ConfigJson& section, std::string_view key, std::string fallback);
  // Optional text: missing or null gives no value.
  static std::optional<std::string> optional_text(const ConfigJson& section, std::string_view key);
  static std::int64_t int_or(const ConfigJson& section, std::string_view key,
                             std::int64_t fallback);
  static bool bool_or(const ConfigJson& section, std::string_view key, bool fallback);
  // Keyword: a member of E by its text, letter case ignored; missing gives
  // `fallback`. Anything else ends with "Unknown {what}: {value}. Valid
  // options are: [a | b]".
  template <TextEnum E>
  static E keyword_or(const ConfigJson& section, std::string_view key, E fallback,
                      std::string_view what) {
    const ConfigJson* value = member(section, key);
    if (!value)
      return fallback;
    const auto found = StringEnum<E>::get_by_value(*value);
    if (!found) {
      throw ConfigException("Unknown " + std::string(what) + ": " + render_value(*value) +
                            ". Valid options are: " + StringEnum<E>::all_values());
    }
    return *found;
  }
  // A limit: an integer of at least 1; anything below is an invalid value.
  static std::int64_t limit_or(const ConfigJson& section, std::string_view key,
                               std::int64_t fallback);

  // The section's member in the top-level object; ConfigException when it is
  // missing, null or not an object.
  static const ConfigJson& find_section(const ConfigJson& root, const std::string& section_name);
};

// An IPv6 address may be written as in a URL, "[2001:db8::10]": the
// brackets are dropped so the address itself is stored.
std::string without_brackets(std::string host);

template <typename Derived>
class AbstractConfigParser : public ConfigParserBase {
 public:
  template <typename... Options>
  static Derived parse(const ConfigJson& root, const std::string& section_name,
                       Options&&... options) {
    const ConfigJson& section = find_section(root, section_name);
    try {
      return Derived::parse_section(section, section_name, std::forward<Options>(options)...);
    } catch (const ConfigValueException& error) {
      throw ConfigException(message_for(error, section_name));
    }
  }
};

}  // namespace zolmar
