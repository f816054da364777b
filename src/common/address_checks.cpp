/*
 * Checks address texts against small grammars and brings some of them into a normal form. Dotted
 * texts go through for_each_part with a test for each piece, and the caller judges the count;
 * IPv6, port digits and URL splitting are left to the platform helpers. The larger checks are
 * built from the smaller ones, up to parse_api_host, which adds a scheme only to what
 * is_host_valid accepted.
 */
#include "common/address_checks.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/address_range.hpp"
#include "platform/net/port_number.hpp"
#include "platform/net/url.hpp"

namespace zolmar {
namespace {

// Plain ranges, unlike std::isdigit, do not depend on the locale and accept negative char values
// as input.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits `text` at every `sep`, calling `part` for each piece until it
// returns false. Returns the number of pieces seen, or 0 when `part` refused.
template <typename F>
std::size_t for_each_part(std::string_view text, char sep, F part) {
  // An empty text still counts as one empty piece, so a full pass returns at least 1 and 0 can
  // only mean a refusal.
  std::size_t count = 0;
  while (true) {
    std::size_t end = text.find(sep);
    if (!part(text.substr(0, end)))
      return 0;
    ++count;
    if (end == std::string_view::npos)
      return count;
    // "1." leaves an empty rest here, which goes to `part` as a last, empty piece.
    text.remove_prefix(end + 1);
  }
}

// 0-255, "0" or a number without leading zeros.
bool is_octet(std::string_view part) {
  // At most three digits keeps the value below at 999 or less, so it cannot overflow.
  if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) {
    return false;
  }
  if (part.size() > 1 && part.front() == '0')
    return false;
  int value = 0;
  for (char c : part)
    value = value * 10 + (c - '0');
  return value <= 255;
}

bool is_label(std::string_view label) {
  // The empty case must go first: front() and back() below need a character.
  if (label.empty() || label.size() > 63)
    return false;
  if (label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '-'; });
}

// The characters allowed after the host of a URL (path, query, fragment).
bool is_url_tail_char(char c) {
  // Bytes from 0x80 up are refused whether char is signed (negative, so below the blank) or
  // unsigned (above 0x7f).
  if (c <= ' ' || c >= 0x7f)
    return false;
  static constexpr std::string_view EXCLUDED = "\"<>\\^`{|}";
  return EXCLUDED.find(c) == std::string_view::npos;
}

bool is_atext(char c) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+/=?^_`{|}~-";
  return is_letter(c) || is_digit(c) || SPECIALS.find(c) != std::string_view::npos;
}

// The port after a host: none, or ":" and digits.
bool is_port_part(std::string_view rest) {
  return rest.empty() ||
         (rest.front() == ':' && platform::net::parse_port_digits(rest.substr(1)).has_value());
}

}  // namespace

bool is_ipv6_valid(std::string_view text) {
  const auto address = platform::parse_address(text);
  return address && address->is_v6();
}

bool is_ip_valid(std::string_view text) {
  return for_each_part(text, '.', is_octet) == 4;
}

std::string get_ip_from_str(std::string_view text) {
  // Must come before the cut at the first ":", which would leave "2001" of "2001:db8::7".
  if (is_ipv6_valid(text))
    return std::string(text);
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos)
      return {};
    // In "[2001:db8::7]:1645" the bracket closes at 12, so 11 characters from position 1 are the
    // address and ":1645" is left as the port part.
    const std::string_view ip = text.substr(1, close - 1);
    return is_ipv6_valid(ip) && is_port_part(text.substr(close + 1)) ? std::string(ip)
                                                                     : std::string();
  }
  // What follows the colon is dropped unread here, while the bracketed form has its port checked.
  std::string_view ip = text.substr(0, text.find(':'));
  return is_ip_valid(ip) ? std::string(ip) : std::string();
}

bool is_domain_valid(std::string_view text) {
  if (text.size() > 253)
    return false;
  std::size_t labels = for_each_part(text, '.', is_label);
  if (labels < 2)
    return false;
  return is_letter(text[text.rfind('.') + 1]);
}

bool is_url_valid(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://"))
    return false;
  const std::string authority = platform::net::split_url(text).authority;
  const std::string_view tail = text.substr(text.find("://") + 3 + authority.size());

  std::string_view host = authority;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && is_ipv6_valid(host.substr(1, close - 1)) &&
           is_port_part(host.substr(close + 1)) &&
           std::all_of(tail.begin(), tail.end(), is_url_tail_char);
  }
  // User information needs no test of its own: in "user:pass@host" the text after the colon is no
  // port, and in "user@host" the "@" fits no label.
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
    // Port 0 passes here: only the grammar is checked.
    if (!platform::net::parse_port_digits(std::string_view(authority).substr(colon + 1)))
      return false;
  }
  if (!(host == "localhost" || is_ip_valid(host) || is_domain_valid(host)))
    return false;
  return std::all_of(tail.begin(), tail.end(), is_url_tail_char);
}

bool is_valid_email_address(std::string_view text) {
  if (text.size() > 254)
    return false;
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos)
    return false;
  std::string_view local = text.substr(0, at);
  if (local.empty() || local.size() > 64)
    return false;
  auto is_atom = [](std::string_view atom) {
    return !atom.empty() && std::all_of(atom.begin(), atom.end(), is_atext);
  };
  // "@" is no atext, so a second "@" in the local part fails here.
  if (for_each_part(local, '.', is_atom) == 0)
    return false;
  // With nothing after the "@" this passes an empty text, which is refused for having no valid
  // label.
  return is_domain_valid(text.substr(at + 1));
}

bool is_host_valid(std::string_view text) {
  return is_url_valid(text) || is_domain_valid(text) || is_ip_valid(text) || is_ipv6_valid(text);
}

std::string parse_api_host(std::string_view text) {
  // Only one slash goes: "a.example//" becomes "a.example/", which is then refused.
  if (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  if (!is_host_valid(text))
    return {};
  if (text.starts_with("http://") || text.starts_with("https://"))
    return std::string(text);
  // An address of the service is a URL's host: an IPv6 one goes in brackets.
  if (is_ipv6_valid(text))
    return "https://[" + std::string(text) + "]";
  return "https://" + std::string(text);
}

}  // namespace zolmar
