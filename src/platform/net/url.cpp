#include "platform/net/url.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zolmar::platform::net {

std::string Url::target() const {
  std::string target = path.empty() ? "/" : path;
  if (query)
    target += "?" + *query;
  return target;
}

bool Url::is_bare() const {
  return (path.empty() || path == "/") && !query && !fragment;
}

Url split_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    throw std::invalid_argument("no scheme");
  Url parts;
  parts.scheme = url.substr(0, scheme_end);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  parts.authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The fragment is cut off first, as it may hold a '?' of its own: "/a?b#c?d" gives path "/a",
  // query "b" and fragment "c?d".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  return parts;
}

std::string without_user_info(std::string_view url) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  // From the first "://" on, so that a text quoting several URLs (a list
  // given where one was due) shows none of their user information.
  const auto scheme_end = url.find("://");
  const std::size_t kept = scheme_end < at ? scheme_end + 3 : 0;
  return std::string(url.substr(0, kept)) + "***" + std::string(url.substr(at));
}

}  // namespace zolmar::platform::net
