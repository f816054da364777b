#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolmar::platform::ldap {

class BerWriter;

// A search filter (RFC 4511 4.5.1) as a structure. Values are raw octets:
// an equality match built in code matches its value literally, whatever
// characters it holds, because it is never turned into filter text.
class Filter {
 public:
  enum class Kind {
    and_of,
    or_of,
    negation,
    equality,
    substrings,
    greater_or_equal,
    less_or_equal,
    present,
    approx,
    extensible,
  };

  static Filter all_of(std::vector<Filter> filters);
  static Filter any_of(std::vector<Filter> filters);
  static Filter negate(Filter filter);
  static Filter equality(std::string attribute, std::string value);
  static Filter greater_or_equal(std::string attribute, std::string value);
  static Filter less_or_equal(std::string attribute, std::string value);
  static Filter approx(std::string attribute, std::string value);
  static Filter present(std::string attribute);
  // attribute=initial*any1*any2*final; absent parts are left out.
  static Filter substrings(std::string attribute, std::optional<std::string> initial,
                           std::vector<std::string> any, std::optional<std::string> final_part);
  // attribute:dn:rule:=value; the attribute or the rule may be empty, not both.
  static Filter extensible(std::string attribute, std::string matching_rule, std::string value,
                           bool dn_attributes);

  Kind kind() const noexcept { return kind_; }
  const std::string& attribute() const noexcept { return attribute_; }
  const std::string& value() const noexcept { return value_; }
  const std::vector<Filter>& children() const noexcept { return children_; }
  const std::optional<std::string>& initial() const noexcept { return initial_; }
  const std::vector<std::string>& any() const noexcept { return any_; }
  const std::optional<std::string>& final_part() const noexcept { return final_; }
  const std::string& matching_rule() const noexcept { return matching_rule_; }
  bool dn_attributes() const noexcept { return dn_attributes_; }

  // The filter in RFC 4515 text form, values escaped; for log lines and tests.
  std::string to_string() const;

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  explicit Filter(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string attribute_;
  std::string value_;
  std::vector<Filter> children_;
  std::optional<std::string> initial_;
  std::vector<std::string> any_;
  std::optional<std::string> final_;
  std::string matching_rule_;
  bool dn_attributes_ = false;
};

// Appends the BER form of `filter` (the Filter CHOICE of RFC 4511).
void encode_filter(BerWriter& out, const Filter& filter);

// Parses an RFC 4515 filter text: parenthesised, with \HH escapes in values.
// Throws LdapFilterError naming the position and the problem.
Filter parse_filter(std::string_view text);

// Escapes a value for RFC 4515 text: * ( ) \ NUL and non-printable octets as \HH.
std::string escape_filter_value(std::string_view value);

}  // namespace zolmar::platform::ldap
