#include "audit/auth_record.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace zolmar {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  char buffer[40];
  const int n = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string to_json_line(const AuthRecord& record) {
  Json line = Json::object();
  line["time"] = rfc3339_utc_millis(record.time);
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
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zolmar
