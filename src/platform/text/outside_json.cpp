#include "platform/text/outside_json.hpp"

namespace zolmar::platform::text {
namespace {

// Thrown by the parser's callback to stop it where the depth limit is
// crossed; never leaves parse_outside_json.
struct NestedTooDeep {};

}  // namespace

template <typename Json>
OutsideJson<Json> parse_outside_json(std::string_view text) {
  OutsideJson<Json> result;
  // The callback is told how many containers enclose the value being opened:
  // 0 for the outermost one.
  const auto cut = [](int depth, typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= MAX_OUTSIDE_JSON_DEPTH) {
      throw NestedTooDeep{};
    }
    return true;
  };
  try {
    result.value = Json::parse(text, cut);
  } catch (const NestedTooDeep&) {
    result.value = nullptr;
    result.too_deep = true;
    result.error = "JSON nested deeper than " + std::to_string(MAX_OUTSIDE_JSON_DEPTH) + " levels";
  } catch (const nlohmann::json::exception& error) {
    // parse_error, or out_of_range for a number beyond a double.
    result.value = nullptr;
    result.error = error.what();
  }
  return result;
}

template OutsideJson<nlohmann::json> parse_outside_json(std::string_view);
template OutsideJson<nlohmann::ordered_json> parse_outside_json(std::string_view);

}  // namespace zolmar::platform::text
