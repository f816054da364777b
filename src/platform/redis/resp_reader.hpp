#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_error.hpp"
#include "platform/redis/resp_value.hpp"

namespace zolmar::platform::redis {

// The server's bytes are not RESP2, or a reply is larger than allowed. The
// connection cannot be trusted to stay in step after it.
using RespProtocolError = NamedErrorOf<"RedisProtocolError">;

// Cuts RESP2 replies out of the bytes a connection receives, however they
// were split. A reply is only handed out once complete.
//
// Every reply is bounded: one that would need more than `max_reply_bytes` on
// the wire (announced by a length or found while it arrives), or nests
// deeper than MAX_DEPTH, is refused with RespProtocolError before it is
// buffered whole.
class RespReader {
 public:
  static constexpr std::size_t MAX_DEPTH = 8;

  explicit RespReader(std::size_t max_reply_bytes);

  // Appends received bytes; next() judges them.
  void feed(std::string_view bytes);

  // The next complete reply, if any. Throws RespProtocolError for bytes that
  // are not RESP2 or a reply that is too large.
  std::optional<RespValue> next();

  // Bytes received and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  // Parses one value at `at`; nothing when more bytes are needed.
  std::optional<RespValue> parse(std::size_t& at, std::size_t depth);
  std::optional<std::string_view> line(std::size_t& at);
  std::int64_t length(std::string_view text) const;

  const std::size_t max_reply_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace zolmar::platform::redis
