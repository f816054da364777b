#pragma once

#include <string>
#include <string_view>

namespace zolmar {

// Syntax checks for the addresses found in the configuration and in requests.
// Each is a small hand-written grammar (see address_checks.cpp); none of them
// throws, a rejection is simply false.

// An IPv4 address in dotted-quad notation: four decimal numbers 0-255 joined
// by "."; no leading zeros (so "010.0.0.1" is not read as octal by anyone),
// no blanks. IPv6 is not accepted.
bool is_ip_valid(std::string_view text);

// An IPv6 address (no zone); IPv4-mapped ones count as IPv4 and are not
// accepted.
bool is_ipv6_valid(std::string_view text);

// The address in a client address text, else "": an IPv6 address as it is,
// or inside brackets before an optional port ("[2001:db8::7]:1645");
// otherwise the part before the first ":" (all of it when there is none) if
// that part is a valid IPv4 address. Turns "192.0.2.7:1645" into
// "192.0.2.7".
std::string get_ip_from_str(std::string_view text = {});

// A domain name: at least two labels joined by "."; each label 1-63 letters,
// digits or "-", not beginning or ending with "-"; the last label begins with
// a letter (so a malformed IPv4 address is never taken for a name); at most
// 253 characters in all.
bool is_domain_valid(std::string_view text);

// An absolute http or https URL:
//   url       = ("http" / "https") "://" host [":" port] [path] ["?" query] ["#" fragment]
//   host      = domain name / IPv4 address / "localhost" / "[" IPv6 address "]"
//   port      = 1*5 DIGIT, at most 65535
//   path etc. = printable ASCII without blanks, quotes, "<", ">", "\", "^",
//               "`", "{", "|", "}"
// User information ("user:pass@") is refused: credentials have no place in a
// service address.
bool is_url_valid(std::string_view text);

// An e-mail address: local-part "@" domain, where local-part is one or more
// atoms of letters, digits and !#$%&'*+/=?^_`{|}~- joined by single dots (at
// most 64 characters), and domain is a domain name as above. Quoted local
// parts, address literals and non-ASCII text are not accepted. At most 254
// characters in all.
bool is_valid_email_address(std::string_view text);

// A URL, a domain name, an IPv4 or an IPv6 address.
bool is_host_valid(std::string_view text);

// The second-factor service address as stored: one trailing "/" dropped, then
// "" unless is_host_valid accepts it; an address without "http://" or
// "https://" gets "https://" in front (an IPv6 address in brackets).
std::string parse_api_host(std::string_view text);

}  // namespace zolmar
