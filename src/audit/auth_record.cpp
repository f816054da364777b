/*
 * Turns a login record into one line of JSON text, writing enum values by their to_string names
 * and absent optionals as null.
 */
#include "audit/auth_record.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/utc_time.hpp"

namespace zolmar {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string to_json_line(const AuthRecord& record) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the key
  // order in the output.
  Json line = Json::object();
  line["time"] = platform::text::rfc3339_utc_millis(record.time);
  line["server"] = record.server;
  line["mode"] = to_string(record.mode);
  line["client"] = record.client;
  line["client_name"] = text_or_null(record.client_name);
  line["user"] = record.user;
  line["end_user_ip"] = text_or_null(record.end_user_ip);
  line["email"] = text_or_null(record.email);
  line["result"] = to_string(record.result);
  line["reason"] = to_string(record.reason);
  line["source"] = text_or_null(record.source);
  line["method"] = record.method ? Json(to_string(*record.method)) : Json(nullptr);
  line["transaction"] = text_or_null(record.transaction);
  line["duration_ms"] = record.duration_ms;
  // Indent -1 keeps the output on one line. The default error handler would throw on invalid
  // UTF-8, losing the record.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zolmar
