#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolmar::platform::net {

// An absolute URL "scheme://authority[path][?query][#fragment]" cut into its
// parts, nothing decoded. parse_authority reads host and port out of the
// authority, so a caller may check the scheme and the rest first.
struct Url {
  std::string scheme;     // in lower case
  std::string authority;  // as written: "host", "host:port", "[v6]:port", maybe "user@..."
  std::string path;       // "" or from the first "/"
  std::optional<std::string> query;     // after "?", without it
  std::optional<std::string> fragment;  // after "#", without it

  // Path and query as a request line names them ("/" for an empty path).
  std::string target() const;
  // True when nothing but "" or "/" follows the authority.
  bool is_bare() const;
};

// Throws std::invalid_argument("no scheme") when "://" is missing.
Url split_url(std::string_view url);

// A URL as a message may show it: everything between the first "://" (or
// the start, without one before it) and the last '@' becomes "***", so the
// user information, a password perhaps, is gone: "https://user:pw@host/x"
// gives "https://***@host/x". Any text is taken, well-formed or not, so that
// a refusal can quote what it refuses, a list of URLs included; a text
// without '@' comes back as it is. A '@' further on (in a path) is masked
// too: better a part too many hidden than a password shown.
std::string without_user_info(std::string_view url);

}  // namespace zolmar::platform::net
