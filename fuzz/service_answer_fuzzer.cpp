// The second-factor service's side of the REST API: the body of an answer,
// and texts from outside (user names, e-mails) going into a request body.
//
// Input layout: one octet choosing the HTTP status (200, 500, 401 or 404 by
// its value modulo 4), then the answer body.
//
// Property: interpret_service_answer either returns the answer or throws one
// of its documented kinds: a ZolmarException member, JsonDecodeError or
// AnswerMemberError. A returned answer is an object whose status is "OK", and
// result_text of any part of it is one line. to_body_text of the body taken
// as a text either throws std::invalid_argument (not UTF-8) or gives pure
// ASCII that parses back to the same text.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exceptions.hpp"
#include "fuzz_target.hpp"
#include "second_factor/json_text.hpp"
#include "second_factor/service_answer.hpp"
#include "second_factor/zolmar_exceptions.hpp"

using namespace zolmar;
using zolmar::fuzzing::fail;

namespace {

void check_one_line(const nlohmann::ordered_json& value) {
  const std::string text = result_text(value);
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos)
    fail("result_text spans lines");
}

void check_body_text(const std::string& text) {
  std::string body;
  try {
    body = to_body_text(nlohmann::ordered_json(text));
  } catch (const std::invalid_argument&) {
    return;
  }
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80)
      fail("body text is not ASCII");
  }
  if (nlohmann::ordered_json::parse(body) != nlohmann::ordered_json(text))
    fail("body text does not read back as the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  static constexpr long STATUSES[] = {200, 500, 401, 404};
  const long status = STATUSES[data[0] % 4];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  try {
    nlohmann::ordered_json answer = interpret_service_answer(status, body);
    if (!answer.is_object() || answer["status"] != "OK")
      fail("answer returned without status OK");
    check_one_line(answer);
    for (const auto& [key, value] : answer.items())
      check_one_line(value);
  } catch (const ZolmarException&) {
  } catch (const JsonDecodeError&) {
  } catch (const AnswerMemberError&) {
  }

  check_body_text(body);
  return 0;
}
