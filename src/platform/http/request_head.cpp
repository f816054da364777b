/*
 * Bounds what the parser accepts of a request and picks the status for its method and target.
 */
#include "platform/http/request_head.hpp"

#include <cstdint>

namespace zolmar::platform::http {

namespace bhttp = boost::beast::http;

void limit_request(RequestParser& parser, std::size_t max_head_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  parser.body_limit(0);
}

bhttp::status page_status(bhttp::verb method, std::string_view target, std::string_view path) {
  // Without a '?', find gives npos and substr keeps the whole target, so "/page" and "/page?x=1"
  // both match "/page".
  if (target.substr(0, target.find('?')) != path)
    return bhttp::status::not_found;
  return method == bhttp::verb::get ? bhttp::status::ok : bhttp::status::method_not_allowed;
}

}  // namespace zolmar::platform::http
