/*
 * Parses LDAP filter text into a Filter tree, prints such a tree back as text and encodes it as
 * BER for a search request. FilterParser descends recursively and builds nodes through the Filter
 * factories, which code can also call directly. Values in the tree are raw octets: the parser
 * resolves the escapes, to_string() puts them back through escape_filter_value(), and
 * encode_filter() writes them as they are.
 */
#include "platform/ldap/ldap_filter.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/ldap/ber.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/text/hex.hpp"

namespace zolmar::platform::ldap {
namespace {

// Filter tags (context-specific, RFC 4511 4.5.1).
constexpr std::uint8_t TAG_AND = 0xA0;
constexpr std::uint8_t TAG_OR = 0xA1;
constexpr std::uint8_t TAG_NOT = 0xA2;
constexpr std::uint8_t TAG_EQUALITY = 0xA3;
constexpr std::uint8_t TAG_SUBSTRINGS = 0xA4;
constexpr std::uint8_t TAG_GREATER_OR_EQUAL = 0xA5;
constexpr std::uint8_t TAG_LESS_OR_EQUAL = 0xA6;
// The one tag here without the constructed bit 0x20: a presence test holds just the attribute name
// as a primitive string, while the others wrap further elements.
constexpr std::uint8_t TAG_PRESENT = 0x87;
constexpr std::uint8_t TAG_APPROX = 0xA8;
constexpr std::uint8_t TAG_EXTENSIBLE = 0xA9;

// Nesting deeper than this is refused so a hostile filter text cannot
// exhaust the stack.
constexpr int MAX_FILTER_DEPTH = 32;

// Shared by the four comparisons that consist of an attribute and a value and differ only in their
// tag. For (cn=ab) the bytes are A3 08 04 02 63 6E 04 02 61 62.
void assertion(BerWriter& out, std::uint8_t tag, const Filter& filter) {
  auto marker = out.begin(tag);
  out.octet_string(filter.attribute());
  out.octet_string(filter.value());
  out.end(marker);
}

// Plain ASCII ranges, because std::isalnum depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Each parsing method starts at pos_ and leaves it just behind what it consumed; errors leave by
// exception through fail(). The text is only viewed, so it must outlive the parser.
class FilterParser {
 public:
  explicit FilterParser(std::string_view text) : text_(text) {}

  Filter parse() {
    if (text_.empty())
      fail("empty filter");
    Filter filter = parse_filter(0);
    // For "(a=b)x" parsing stops at position 5 and the leftover "x" is refused. Spaces around the
    // filter are refused as well.
    if (pos_ != text_.size())
      fail("unexpected text after the filter");
    return filter;
  }

 private:
  // The position is the zero-based offset reached when the problem was noticed. Being noreturn
  // lets parse_item() end its switch here without returning a value.
  [[noreturn]] void fail(std::string_view problem) const {
    throw LdapFilterError("Invalid LDAP filter \"" + std::string(text_) + "\" at position " +
                          std::to_string(pos_) + ": " + std::string(problem));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches no syntax character, so callers fall into their error or default
  // branch. A real NUL in the text looks the same, which is why parse_value() tests at_end()
  // first.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void expect(char c) {
    if (at_end() || text_[pos_] != c) {
      fail(std::string("expected '") + c + "'");
    }
    ++pos_;
  }

  // filter = "(" filtercomp ")"
  Filter parse_filter(int depth) {
    // The outermost filter has depth 0, so 32 levels fit: an item inside 31 negations sits at
    // depth 31 and passes, one more negation is refused.
    if (depth >= MAX_FILTER_DEPTH)
      fail("filter nested too deeply");
    expect('(');
    Filter filter = parse_component(depth);
    expect(')');
    return filter;
  }

  // Handles what stands between the parentheses and leaves the closing one to parse_filter(). A
  // negation takes exactly one filter, the other two operators a list.
  Filter parse_component(int depth) {
    switch (peek()) {
      case '&':
        ++pos_;
        return Filter::all_of(parse_list(depth));
      case '|':
        ++pos_;
        return Filter::any_of(parse_list(depth));
      case '!':
        ++pos_;
        return Filter::negate(parse_filter(depth + 1));
      default:
        return parse_item();
    }
  }

  std::vector<Filter> parse_list(int depth) {
    std::vector<Filter> filters;
    // Stops at the first character that opens no filter; if that is not ')', expect() in
    // parse_filter() reports it.
    while (peek() == '(')
      filters.push_back(parse_filter(depth + 1));
    if (filters.empty())
      fail("expected at least one filter in the list");
    return filters;
  }

  // attributedescription: a name or numeric OID, options after ';'.
  std::string parse_attribute() {
    std::size_t start = pos_;
    // Options stay part of the name, so "cn;lang-en" is returned whole. A ':' ends the name, which
    // lets the extensible form follow.
    while (!at_end() && (is_alnum(peek()) || peek() == '-' || peek() == '.' || peek() == ';')) {
      ++pos_;
    }
    // Must come before the next check, which reads text_[start] and would run past the end on
    // exhausted text.
    if (pos_ == start)
      fail("expected an attribute description");
    if (!is_alnum(text_[start]))
      fail("attribute description must start with a letter or digit");
    return std::string(text_.substr(start, pos_ - start));
  }

  // Reads an assertion value up to ')' (or '*' when `stop_at_star`),
  // resolving \HH escapes.
  std::string parse_value(bool stop_at_star) {
    std::string value;
    while (!at_end()) {
      char c = peek();
      if (c == ')')
        break;
      if (c == '*') {
        if (stop_at_star)
          break;
        fail("unescaped '*' in a value");
      }
      if (c == '(')
        fail("unescaped '(' in a value");
      if (c == '\0')
        fail("NUL in a value");
      if (c == '\\') {
        // Needs both digits inside the text before reading them. The decoded octet goes straight
        // into the value, so "a\2ab" yields a literal '*' between a and b and never acts as a
        // wildcard.
        const auto octet = pos_ + 2 < text_.size()
                               ? text::hex_octet(text_[pos_ + 1], text_[pos_ + 2])
                               : std::nullopt;
        if (!octet)
          fail("'\\' must be followed by two hexadecimal digits");
        value.push_back(static_cast<char>(*octet));
        pos_ += 3;
        continue;
      }
      value.push_back(c);
      ++pos_;
    }
    // The terminator is not consumed. When the text simply ended, the missing ')' is reported by
    // the caller's expect().
    return value;
  }

  Filter parse_item() {
    // extensible match without an attribute: ":dn:rule:=value" or ":rule:=value"
    if (peek() == ':')
      return parse_extensible("");
    std::string attribute = parse_attribute();
    switch (peek()) {
      case ':':
        return parse_extensible(std::move(attribute));
      case '~':
        ++pos_;
        expect('=');
        return Filter::approx(std::move(attribute), parse_value(false));
      case '>':
        ++pos_;
        expect('=');
        return Filter::greater_or_equal(std::move(attribute), parse_value(false));
      case '<':
        ++pos_;
        expect('=');
        return Filter::less_or_equal(std::move(attribute), parse_value(false));
      case '=':
        ++pos_;
        return parse_equality_or_substrings(std::move(attribute));
      default:
        fail("expected '=', '~=', '>=', '<=' or ':=' after the attribute");
    }
  }

  Filter parse_equality_or_substrings(std::string attribute) {
    std::string first = parse_value(true);
    // With no bare '*' this is an equality: "(cn=)" has an empty value, and "(cn=\2a)" compares
    // with a literal star.
    if (peek() != '*')
      return Filter::equality(std::move(attribute), std::move(first));
    ++pos_;
    // Only a lone star is a presence test; "(cn=*)" arrives here with nothing before the star and
    // ')' right after it.
    if (first.empty() && peek() == ')')
      return Filter::present(std::move(attribute));
    std::optional<std::string> initial;
    if (!first.empty())
      initial = std::move(first);
    std::vector<std::string> any;
    std::optional<std::string> final_part;
    // Each round reads one piece; a star after it makes it a middle part, anything else the final
    // one. "(cn=a*b*c)" gives initial a, any [b] and final c, while "(cn=a*)" leaves the final
    // part unset. Two adjacent stars are an error.
    while (true) {
      std::string part = parse_value(true);
      if (peek() == '*') {
        ++pos_;
        if (part.empty())
          fail("empty substring between '*'");
        any.push_back(std::move(part));
        continue;
      }
      if (!part.empty())
        final_part = std::move(part);
      break;
    }
    return Filter::substrings(std::move(attribute), std::move(initial), std::move(any),
                              std::move(final_part));
  }

  // After the attribute (possibly empty): [":dn"] [":" rule] ":=" value
  Filter parse_extensible(std::string attribute) {
    bool dn_attributes = false;
    std::string rule;
    expect(':');
    // The colon belongs to the comparison, so a rule whose name merely begins with "dn" is not
    // mistaken for the flag. In ":dn:rule:=v" the rule follows, in "cn:dn:=v" the '=' comes at
    // once.
    if (text_.substr(pos_, 3) == "dn:") {
      dn_attributes = true;
      pos_ += 3;
    }
    if (peek() != '=') {
      rule = parse_attribute();
      expect(':');
    }
    expect('=');
    // Refuses ":=v" and also ":dn:=v", since the dn flag alone names nothing to compare with.
    if (attribute.empty() && rule.empty())
      fail("extensible match needs an attribute or a rule");
    return Filter::extensible(std::move(attribute), std::move(rule), parse_value(false),
                              dn_attributes);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The factories store what they are given without checking it. Attribute names must already be
// well formed, and values are passed raw, not escaped.
Filter Filter::all_of(std::vector<Filter> filters) {
  Filter filter(Kind::and_of);
  filter.children_ = std::move(filters);
  return filter;
}

Filter Filter::any_of(std::vector<Filter> filters) {
  Filter filter(Kind::or_of);
  filter.children_ = std::move(filters);
  return filter;
}

// Puts in exactly one child, which to_string() and encode_filter() rely on when they call front().
Filter Filter::negate(Filter inner) {
  Filter filter(Kind::negation);
  filter.children_.push_back(std::move(inner));
  return filter;
}

Filter Filter::equality(std::string attribute, std::string value) {
  Filter filter(Kind::equality);
  filter.attribute_ = std::move(attribute);
  filter.value_ = std::move(value);
  return filter;
}

Filter Filter::greater_or_equal(std::string attribute, std::string value) {
  Filter filter(Kind::greater_or_equal);
  filter.attribute_ = std::move(attribute);
  filter.value_ = std::move(value);
  return filter;
}

Filter Filter::less_or_equal(std::string attribute, std::string value) {
  Filter filter(Kind::less_or_equal);
  filter.attribute_ = std::move(attribute);
  filter.value_ = std::move(value);
  return filter;
}

Filter Filter::approx(std::string attribute, std::string value) {
  Filter filter(Kind::approx);
  filter.attribute_ = std::move(attribute);
  filter.value_ = std::move(value);
  return filter;
}

Filter Filter::present(std::string attribute) {
  Filter filter(Kind::present);
  filter.attribute_ = std::move(attribute);
  return filter;
}

// An absent initial or final part is std::nullopt; a present but empty string would still be
// encoded as a part of its own.
Filter Filter::substrings(std::string attribute, std::optional<std::string> initial,
                          std::vector<std::string> any, std::optional<std::string> final_part) {
  Filter filter(Kind::substrings);
  filter.attribute_ = std::move(attribute);
  filter.initial_ = std::move(initial);
  filter.any_ = std::move(any);
  filter.final_ = std::move(final_part);
  return filter;
}

Filter Filter::extensible(std::string attribute, std::string matching_rule, std::string value,
                          bool dn_attributes) {
  Filter filter(Kind::extensible);
  filter.attribute_ = std::move(attribute);
  filter.matching_rule_ = std::move(matching_rule);
  filter.value_ = std::move(value);
  filter.dn_attributes_ = dn_attributes;
  return filter;
}

// Attribute names and rules are written as they stand; only values are escaped.
std::string Filter::to_string() const {
  std::string text = "(";
  switch (kind_) {
    case Kind::and_of:
    case Kind::or_of:
      text += kind_ == Kind::and_of ? '&' : '|';
      for (const auto& child : children_)
        text += child.to_string();
      break;
    case Kind::negation:
      text += '!';
      text += children_.front().to_string();
      break;
    case Kind::equality:
      text += attribute_ + "=" + escape_filter_value(value_);
      break;
    case Kind::greater_or_equal:
      text += attribute_ + ">=" + escape_filter_value(value_);
      break;
    case Kind::less_or_equal:
      text += attribute_ + "<=" + escape_filter_value(value_);
      break;
    case Kind::approx:
      text += attribute_ + "~=" + escape_filter_value(value_);
      break;
    case Kind::present:
      text += attribute_ + "=*";
      break;
    case Kind::substrings:
      text += attribute_ + "=";
      if (initial_)
        text += escape_filter_value(*initial_);
      // This star follows the initial part even when that is absent, and each middle part brings
      // its own: a, [b], c becomes "a*", "b*" and "c".
      text += '*';
      for (const auto& part : any_)
        text += escape_filter_value(part) + "*";
      if (final_)
        text += escape_filter_value(*final_);
      break;
    case Kind::extensible:
      text += attribute_;
      if (dn_attributes_)
        text += ":dn";
      if (!matching_rule_.empty())
        text += ":" + matching_rule_;
      text += ":=" + escape_filter_value(value_);
      break;
  }
  return text + ")";
}

// Recurses along the tree. Every begin() is matched by its end() after the contents, inner
// elements closing before outer ones, because end() writes the length of what was added since.
void encode_filter(BerWriter& out, const Filter& filter) {
  switch (filter.kind()) {
    case Filter::Kind::and_of:
    case Filter::Kind::or_of: {
      auto marker = out.begin(filter.kind() == Filter::Kind::and_of ? TAG_AND : TAG_OR);
      for (const auto& child : filter.children())
        encode_filter(out, child);
      out.end(marker);
      break;
    }
    case Filter::Kind::negation: {
      auto marker = out.begin(TAG_NOT);
      encode_filter(out, filter.children().front());
      out.end(marker);
      break;
    }
    case Filter::Kind::equality:
      assertion(out, TAG_EQUALITY, filter);
      break;
    case Filter::Kind::greater_or_equal:
      assertion(out, TAG_GREATER_OR_EQUAL, filter);
      break;
    case Filter::Kind::less_or_equal:
      assertion(out, TAG_LESS_OR_EQUAL, filter);
      break;
    case Filter::Kind::approx:
      assertion(out, TAG_APPROX, filter);
      break;
    case Filter::Kind::present:
      out.octet_string(filter.attribute(), TAG_PRESENT);
      break;
    case Filter::Kind::substrings: {
      auto marker = out.begin(TAG_SUBSTRINGS);
      out.octet_string(filter.attribute());
      // The parts sit in a SEQUENCE of their own, in the order they must match, each tagged by
      // role. For a*b*c the contents are 80 01 61 81 01 62 82 01 63.
      auto parts = out.begin(ber_tag::SEQUENCE);
      if (filter.initial())
        out.octet_string(*filter.initial(), 0x80);
      for (const auto& part : filter.any())
        out.octet_string(part, 0x81);
      if (filter.final_part())
        out.octet_string(*filter.final_part(), 0x82);
      out.end(parts);
      out.end(marker);
      break;
    }
    case Filter::Kind::extensible: {
      // Tags 0x81 and 0x82 mean rule and attribute here, not substring parts, since
      // context-specific tags count only within their enclosing element. The dn flag is written
      // only when true, because false is its default in the protocol.
      auto marker = out.begin(TAG_EXTENSIBLE);
      if (!filter.matching_rule().empty())
        out.octet_string(filter.matching_rule(), 0x81);
      if (!filter.attribute().empty())
        out.octet_string(filter.attribute(), 0x82);
      out.octet_string(filter.value(), 0x83);
      if (filter.dn_attributes())
        out.boolean(true, 0x84);
      out.end(marker);
      break;
    }
  }
}

Filter parse_filter(std::string_view text) {
  return FilterParser(text).parse();
}

std::string escape_filter_value(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    // Compared as unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for
    // control characters and pass unchanged. "a(b" becomes "a\28b". NUL has to be escaped because
    // the parser refuses a bare one.
    auto octet = static_cast<std::uint8_t>(c);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || octet < 0x20 || octet == 0x7F) {
      escaped += '\\';
      text::append_hex(escaped, octet);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace zolmar::platform::ldap
