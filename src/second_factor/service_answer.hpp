#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zolmar {

// What an answer of the service's REST API means, checked in this order: a
// body that is not JSON (JsonDecodeError); HTTP 500 (ZolmarApiException); a
// remote error report in result.exception; result.status "waiting" or
// "denied"; a top-level status other than "OK" (ZolmarApiException). Any
// HTTP status other than 500 goes through the same checks. Returns the whole
// answer when none applies.
nlohmann::ordered_json interpret_service_answer(long http_status, const std::string& body);

}  // namespace zolmar
