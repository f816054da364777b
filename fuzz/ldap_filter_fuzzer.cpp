// RFC 4515 filter text, as a custom filter setting holds it.
//
// Property: parse_filter either gives a Filter or throws LdapFilterError.
// A filter that parses is written back by to_string() as a text that parses
// to the same filter, and it encodes to one BER element.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/ldap/ber.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/ldap_filter.hpp"

using namespace zolmar::platform::ldap;
using zolmar::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zolmar::fuzzing::input_text(data, size);
  std::optional<Filter> filter;
  try {
    filter.emplace(parse_filter(text));
  } catch (const LdapFilterError&) {
    return 0;
  }
  std::string written = filter->to_string();
  Filter again = [&] {
    try {
      return parse_filter(written);
    } catch (const LdapFilterError& error) {
      std::fprintf(stderr, "%s\n", error.what());
      fail("to_string() gave a text that does not parse");
    }
  }();
  if (!(again == *filter))
    fail("to_string() and parse_filter() changed the filter");
  if (again.to_string() != written)
    fail("to_string() is not stable");

  BerWriter out;
  encode_filter(out, *filter);
  BerReader reader(out.bytes());
  (void)reader.read();
  if (!reader.at_end())
    fail("encoded filter is not one element");
  return 0;
}
