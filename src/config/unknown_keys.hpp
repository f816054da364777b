#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/abstract_config_parser.hpp"

namespace zolmar {

// A key of the configuration file that no parser reads: the proxy ignores
// it, so a misspelt FAIL_MODE leaves the default in force. Start-up and
// `maind check` warn about each.
struct UnknownKey {
  // The server whose entry holds it, or empty.
  std::string server_name;
  // The section that holds it ("PROXY", "LDAP", ...), or empty in a server.
  std::string section;
  std::string key;
  // The known key of the same place nearest to it, or empty when none is
  // near enough to be what was meant.
  std::string suggestion;
  // Where it is known instead, when it is a key of another place: "section
  // PROXY", "each entry of SERVERS".
  std::string belongs_in;

  // "FAILMODE: unknown key; did you mean FAIL_MODE?"; in a section
  // "... unknown key in section PROXY; ...". The key is kept on one line.
  std::string text() const;

  bool operator==(const UnknownKey&) const = default;
};

// Keys longer than this get no suggestion: nothing known is that long.
inline constexpr std::size_t MAX_SUGGESTED_KEY = 64;

// The key of `known` nearest to `key` by edit distance, letter case aside
// (a swap of two neighbours counts as one edit), or empty when even the
// nearest needs more than a third of the key's length in edits (at least
// one, at most three). Ties go to the first in order.
std::string nearest_key(std::string_view key, const KeyLookups::Keys& known);

// The members of `object` that are not in `known`, in file order.
std::vector<std::string> unknown_members(const ConfigJson& object, const KeyLookups::Keys& known);

}  // namespace zolmar
