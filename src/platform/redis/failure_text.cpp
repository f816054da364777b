/*
 * Turns the exception being handled into a short reason by rethrowing it and choosing the wording
 * by its type.
 */
#include "platform/redis/failure_text.hpp"

#include <cctype>
#include <exception>

#include "platform/connect_tcp.hpp"
#include "platform/duration_text.hpp"
#include "platform/redis/redis_errors.hpp"

namespace zolmar::platform::redis {

std::string lower_first(std::string text) {
  // The cast keeps octets above 127 from reaching tolower as negative values, which is undefined.
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string describe_current_failure(std::chrono::milliseconds connect_timeout) {
  try {
    throw;
  } catch (const ConnectAttemptError& error) {
    if (error.reason() == ConnectFailure::loop_timeout)
      return "no connection within " + seconds_text(connect_timeout);
    if (error.code())
      return lower_first(error.code().message());
    return lower_first(error.what());
  } catch (const RedisError& error) {
    // Kept as it stands: lowering would turn "TLS handshake failed" into "tLS handshake failed".
    return error.what();
  } catch (const std::exception& error) {
    return lower_first(error.what());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace zolmar::platform::redis
