#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <string_view>

namespace zolmar::platform::http {

// The parser of one request to HttpServer: a head of at most
// `max_head_bytes`, read alone; a request whose message goes on past the
// head (a body, chunked or not, even an empty chunked one) is refused, and
// its body is never parsed.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
void limit_request(RequestParser& parser, std::size_t max_head_bytes);

// Where a request goes: 200 for GET of the page's path (a query is
// ignored), 405 for another method on it, 404 for any other path.
boost::beast::http::status page_status(boost::beast::http::verb method, std::string_view target,
                                       std::string_view path);

}  // namespace zolmar::platform::http
