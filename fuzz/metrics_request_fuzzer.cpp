// What a client sends the metrics endpoint: request heads, one after the
// other on a kept-alive connection.
//
// Input layout: one octet choosing the size of the pieces the bytes arrive
// in (1 to 256), then the bytes.
//
// Property: each request head is read by the parser the server uses,
// limited as the server limits it, into a buffer no larger than the head
// limit, as the server reads (the head alone): it either ends in a whole
// head (and page_status gives 200, 404 or 405) or in an error the server
// answers 400 or closes on; nothing crashes, the buffer never grows past the
// limit, and a request with a body (whatever its framing) is never served.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/http/request_head.hpp"

using namespace zolmar::platform::http;
using zolmar::fuzzing::fail;
namespace bhttp = boost::beast::http;

namespace {

// The server's default.
constexpr std::size_t MAX_HEAD_BYTES = 8 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view input = zolmar::fuzzing::input_text(data + 1, size - 1);

  // One buffer for the connection, as the server keeps it between requests.
  boost::beast::flat_buffer buffer(MAX_HEAD_BYTES);
  for (;;) {
    RequestParser parser;
    limit_request(parser, MAX_HEAD_BYTES);
    // As http::async_read_header sets it.
    parser.eager(false);
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
      // Whatever is buffered goes to the parser first; then more arrives.
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          break;
        } else if (used > 0) {
          continue;
        }
      }
      if (input.empty()) {
        if (!parser.got_some())
          return 0;  // closed between two requests: nothing to answer
        parser.put_eof(ec);
        if (!ec && !parser.is_header_done())
          fail("end of input neither ends nor fails the head");
        break;
      }
      const std::size_t room = buffer.max_size() - buffer.size();
      if (room == 0) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      const std::size_t take = std::min({piece, room, input.size()});
      std::memcpy(buffer.prepare(take).data(), input.data(), take);
      buffer.commit(take);
      input.remove_prefix(take);
      if (buffer.size() > MAX_HEAD_BYTES)
        fail("buffer past the head limit");
    }
    if (ec || !parser.is_header_done() || !parser.is_done())
      return 0;  // answered 400 (a body is refused unread), or the connection closes
    const auto& request = parser.get();
    if (parser.chunked() || (parser.content_length() && *parser.content_length() > 0))
      fail("a request with a body is served");
    const auto status = page_status(request.method(), request.target(), "/metrics");
    if (status != bhttp::status::ok && status != bhttp::status::not_found &&
        status != bhttp::status::method_not_allowed)
      fail("a status the server never gives");
    if (!request.keep_alive())
      return 0;
  }
}
