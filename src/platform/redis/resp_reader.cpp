/*
 * Collects received bytes in one buffer and parses replies from start_, the offset of the first
 * byte not yet handed out. next() lets parse() advance a local position and moves start_ once a
 * whole reply is there, so a partial reply is parsed again from its beginning after more bytes are
 * fed. Values copy their text out of the buffer, which is why next() may then drop the consumed
 * bytes.
 */
#include "platform/redis/resp_reader.hpp"

#include <charconv>

namespace zolmar::platform::redis {

RespReader::RespReader(std::size_t max_reply_bytes) : max_reply_bytes_(max_reply_bytes) {}

void RespReader::feed(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(bytes);
}

// The view points into buffer_ and holds until that changes. `at` moves past the line end on
// success and stays put when the line is incomplete, even if its '\r' has already arrived.
std::optional<std::string_view> RespReader::line(std::size_t& at) {
  const auto end = buffer_.find("\r\n", at);
  if (end == std::string::npos) {
    if (buffer_.size() - start_ > max_reply_bytes_)
      throw RespProtocolError("reply exceeds " + std::to_string(max_reply_bytes_) + " bytes");
    return std::nullopt;
  }
  std::string_view text(buffer_.data() + at, end - at);
  at = end + 2;
  return text;
}

std::int64_t RespReader::length(std::string_view text) const {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw RespProtocolError("malformed length: " + std::string(text.substr(0, 32)));
  // -1 is let through because it marks a nil string or array; the callers test for it before using
  // the length as a size.
  if (value < -1)
    throw RespProtocolError("negative length");
  return value;
}

std::optional<RespValue> RespReader::parse(std::size_t& at, std::size_t depth) {
  // The outermost value has depth 0, so a value inside eight arrays is read and one inside nine is
  // refused. This bounds the recursion.
  if (depth > MAX_DEPTH)
    throw RespProtocolError("reply nests deeper than " + std::to_string(MAX_DEPTH));
  if (at >= buffer_.size())
    return std::nullopt;
  const char marker = buffer_[at++];
  auto head = line(at);
  if (!head)
    return std::nullopt;
  RespValue value;
  switch (marker) {
    case '+':
      value.type = RespValue::Type::simple;
      value.text = *head;
      return value;
    case '-':
      value.type = RespValue::Type::error;
      value.text = *head;
      return value;
    case ':': {
      const auto [end, error] =
          std::from_chars(head->data(), head->data() + head->size(), value.integer);
      if (error != std::errc() || end != head->data() + head->size() || head->empty())
        throw RespProtocolError("malformed integer");
      value.type = RespValue::Type::integer;
      return value;
    }
    case '$': {
      const auto size = length(*head);
      if (size == -1)
        return value;  // nil
      // Checked on the announced size, before waiting for the bytes. The conversion to unsigned is
      // sound because -1 has returned already.
      if (static_cast<std::uint64_t>(size) > max_reply_bytes_)
        throw RespProtocolError("reply exceeds " + std::to_string(max_reply_bytes_) + " bytes");
      const auto bytes = static_cast<std::size_t>(size);
      // The two extra bytes are the closing line end. For "$3\r\nGET\r\n" `at` is 4 here and five
      // more bytes are needed.
      if (buffer_.size() - at < bytes + 2) {
        if (buffer_.size() - start_ > max_reply_bytes_)
          throw RespProtocolError("reply exceeds " + std::to_string(max_reply_bytes_) + " bytes");
        return std::nullopt;
      }
      if (buffer_.compare(at + bytes, 2, "\r\n") != 0)
        throw RespProtocolError("bulk string without its line end");
      value.type = RespValue::Type::bulk;
      value.text.assign(buffer_, at, bytes);
      at += bytes + 2;
      return value;
    }
    case '*': {
      const auto count = length(*head);
      if (count == -1)
        return value;  // nil array
      // Each element takes three bytes at least (":0\r\n" is four).
      if (static_cast<std::uint64_t>(count) > max_reply_bytes_ / 3)
        throw RespProtocolError("reply exceeds " + std::to_string(max_reply_bytes_) + " bytes");
      value.type = RespValue::Type::array;
      // Elements are added as they are parsed, so a large count reserves no memory by itself. One
      // missing element discards those before it, and the next attempt parses them again.
      for (std::int64_t i = 0; i < count; ++i) {
        auto element = parse(at, depth + 1);
        if (!element)
          return std::nullopt;
        value.elements.push_back(std::move(*element));
      }
      return value;
    }
    default:
      throw RespProtocolError("unknown reply type");
  }
}

std::optional<RespValue> RespReader::next() {
  std::size_t at = start_;
  auto value = parse(at, 0);
  if (!value) {
    // An array whose elements each arrived whole passes every check of
    // parse(); its bytes count here, so that they cannot pile up.
    if (buffered() > max_reply_bytes_)
      throw RespProtocolError("reply exceeds " + std::to_string(max_reply_bytes_) + " bytes");
    return std::nullopt;
  }
  // The check on a bulk string covers its payload; this one covers the whole reply. With a limit
  // of 10, a string of 10 bytes takes 17 with its header and line end and is refused.
  if (at - start_ > max_reply_bytes_)
    throw RespProtocolError("reply exceeds " + std::to_string(max_reply_bytes_) + " bytes");
  start_ = at;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 64 * 1024) {
    // Erasing moves the unread rest to the front, so it waits until more than 64 KiB are consumed
    // instead of happening after each reply.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return value;
}

}  // namespace zolmar::platform::redis
