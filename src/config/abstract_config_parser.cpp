/*
 * Looks up configuration keys, converts their JSON values to integers, booleans, texts and name
 * lists, and words the errors for refused ones. The lookup helpers fetch a key through member(),
 * which also notes it in the thread's innermost KeyLookups, and hand a present value to a
 * converter. A converter refuses by throwing ConfigValueException with the value and key but no
 * section; message_for adds the section and decides how much of the value is shown. A KeyLookups
 * has to be alive before parsing starts, or those lookups go unrecorded.
 */
#include "config/abstract_config_parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/simple_type_converter.hpp"
#include "platform/net/url.hpp"

namespace zolmar {
namespace {

constexpr std::string_view BLANKS = " \t\r\n\f\v";

// The parsers are static functions of the sections they read: the record of
// their lookups travels beside them, one per thread.
thread_local KeyLookups* recording = nullptr;

// The result is a view into `text` and must not outlive its storage; blanks alone give an empty
// view.
std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos)
    return {};
  std::size_t last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

// Takes the sign apart from the digits, so the magnitude can be read unsigned and range-checked
// afterwards. " +42 " gives 42; "4 2" and a lone "+" give nothing.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a "-" itself but no "+", and would accept "--1" after
  // we strip one sign; digits only from here on.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Catches digits too large even for 64 unsigned bits, such as 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  constexpr auto INT64_MAX_MAGNITUDE =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > INT64_MAX_MAGNITUDE)
    return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (negative && magnitude > INT64_MAX_MAGNITUDE + 1)
    return std::nullopt;
  // Unsigned subtraction wraps, so a magnitude of 2^63 becomes the smallest int64; negating it as
  // a signed number would overflow.
  if (negative)
    return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string without_brackets(std::string host) {
  // The size test leaves "[]" as it is instead of turning it into an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Becomes the thread's current recorder and remembers the previous one, which gets no notes until
// this one ends.
KeyLookups::KeyLookups() : outer_(std::exchange(recording, this)) {}

// Recorders must end in reverse order of creation and on the thread that made them, or `recording`
// is left pointing at the wrong one.
KeyLookups::~KeyLookups() {
  recording = outer_;
}

// Objects are told apart by address, so the document must stay alive and unmoved from parsing
// until this call. The static empty set allows a reference to be returned for an object without
// lookups.
const KeyLookups::Keys& KeyLookups::of(const ConfigJson& object) const {
  static const Keys none;
  const auto found = keys_.find(&object);
  return found == keys_.end() ? none : found->second;
}

void KeyLookups::note(const ConfigJson& object, std::string_view key) {
  if (!recording)
    return;
  auto& keys = recording->keys_[&object];
  // The set compares string_views directly, so a std::string is built only for a key not yet
  // noted.
  if (keys.find(key) == keys.end())
    keys.emplace(key);
}

// Only a top-level text loses its quotes; texts inside a list keep them, as in ["a","b"].
std::string ConfigParserBase::render_value(const ConfigJson& value) {
  if (value.is_string())
    return value.get<std::string>();
  // error_handler replace: a text holding invalid UTF-8 inside a list must
  // not turn a configuration message into a crash.
  return value.dump(-1, ' ', false, ConfigJson::error_handler_t::replace);
}

bool ConfigParserBase::truth(const ConfigJson& value) {
  switch (value.type()) {
    case ConfigJson::value_t::null:
      return false;
    case ConfigJson::value_t::boolean:
      return value.get<bool>();
    case ConfigJson::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case ConfigJson::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case ConfigJson::value_t::number_float:
      return value.get<double>() != 0.0;
    case ConfigJson::value_t::string:
      // json::empty() is false for every text; the text itself decides.
      return !value.get_ref<const std::string&>().empty();
    case ConfigJson::value_t::array:
    case ConfigJson::value_t::object:
    case ConfigJson::value_t::binary:
      return !value.empty();
    case ConfigJson::value_t::discarded:
      return false;
  }
  return false;
}

// The match is exact, and message_for prints the value of a key that neither this list nor
// is_url_field names, so a new secret key belongs here.
bool ConfigParserBase::is_secret_field(std::string_view field_name) {
  static constexpr std::array<std::string_view, 6> SECRETS = {
      "RADIUS_SECRET",        "ZOLMAR_SECRET", "ZOLMAR_TOKEN",
      "ACCESS_USER_PASSWORD", "SECRET",        "STATE_STORE_SENTINEL_PASSWORD"};
  for (auto secret : SECRETS) {
    if (secret == field_name)
      return true;
  }
  return false;
}

bool ConfigParserBase::is_url_field(std::string_view field_name) {
  return field_name == "ZOLMAR_API" || field_name == "HTTP_PROXY" || field_name == "STATE_STORE";
}

std::string ConfigParserBase::message_for(const ConfigValueException& error,
                                          std::string_view section_name) {
  // Stays empty for a secret key, so the message runs straight from "Invalid config value" to "
  // provided for field SECRET".
  std::string shown;
  if (is_url_field(error.field_name()))
    shown = ": " + platform::net::without_user_info(render_value(error.value()));
  else if (!is_secret_field(error.field_name()))
    shown = ": " + render_value(error.value());
  std::string where = " provided for field " + error.field_name() + " in section " +
                      std::string(section_name) + ".";
  // AbstractConfigParser::parse catches by reference to the base, which keeps the derived object
  // intact for this cast to find.
  if (const auto* type_error = dynamic_cast<const ConfigValueTypeException*>(&error)) {
    return "Invalid config value type" + shown + where + " Expected " + type_error->expected() +
           ".";
  }
  return "Invalid config value" + shown + where;
}

std::int64_t ConfigParserBase::parse_int_value(const ConfigJson& value,
                                               std::string_view field_name) {
  std::string name(field_name);
  switch (value.type()) {
    case ConfigJson::value_t::number_integer:
      return value.get<std::int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so an ordinary 1812 takes this
    // branch.
    case ConfigJson::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ConfigValueException(value, name);
      }
      return static_cast<std::int64_t>(number);
    }
    case ConfigJson::value_t::number_float: {
      // 2.9 gives 2 and -2.9 gives -2. The range test must precede the cast, which is undefined
      // for NaN, infinity or a value that does not fit.
      double truncated = std::trunc(value.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0 ||
          truncated < -9223372036854775808.0) {
        throw ConfigValueException(value, name);
      }
      return static_cast<std::int64_t>(truncated);
    }
    // Texts are stricter than numbers: "1.5" is refused, while the JSON number 1.5 gives 1.
    case ConfigJson::value_t::string:
      if (auto number = decimal_integer(value.get_ref<const std::string&>()))
        return *number;
      throw ConfigValueException(value, name);
    default:
      throw ConfigValueTypeException(value, name, "an integer");
  }
}

bool ConfigParserBase::parse_bool_value(const ConfigJson& value, std::string_view field_name) {
  if (value.is_boolean())
    return value.get<bool>();
  if (!value.is_string()) {
    throw ConfigValueTypeException(value, std::string(field_name), "true or false");
  }
  // ValueError is replaced here because parse handles only ConfigValueException, which also
  // carries the key for the message.
  try {
    return str_to_bool(std::string_view(value.get_ref<const std::string&>()));
  } catch (const ValueError&) {
    throw ConfigValueException(value, std::string(field_name));
  }
}

std::vector<std::string> ConfigParserBase::split_comma_separated_string(
    const ConfigJson& value, std::string_view field_name) {
  std::vector<std::string> names;
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    // Each pass adds a name before testing for the end, so "a, b," gives "a", "b" and an empty
    // name, and an empty text gives one empty name.
    while (true) {
      std::size_t comma = text.find(',');
      names.emplace_back(trim(text.substr(0, comma)));
      if (comma == std::string_view::npos)
        break;
      text.remove_prefix(comma + 1);
    }
    return names;
  }
  if (!value.is_array() || value.empty())
    throw ConfigValueException(value, std::string(field_name));
  for (const auto& element : value) {
    if (!element.is_string()) {
      // Carries the offending element rather than the whole list, so the message shows just that
      // element.
      throw ConfigValueTypeException(element, std::string(field_name), "a list of texts");
    }
    names.emplace_back(trim(element.get_ref<const std::string&>()));
  }
  return names;
}

std::string ConfigParserBase::parse_text_value(const ConfigJson& value,
                                               std::string_view field_name) {
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_number())
    return value.dump();
  throw ConfigValueTypeException(value, std::string(field_name), "a text");
}

// The key is noted before the search, so an absent key counts as known too. The pointer refers
// into `section`. A `section` that is not an object gives nullptr.
const ConfigJson* ConfigParserBase::member(const ConfigJson& section, std::string_view key) {
  KeyLookups::note(section, key);
  auto it = section.find(key);
  return it == section.end() ? nullptr : &*it;
}

std::string ConfigParserBase::text_or(const ConfigJson& section, std::string_view key,
                                      std::string fallback) {
  const ConfigJson* value = member(section, key);
  return value ? parse_text_value(*value, key) : fallback;
}

std::optional<std::string> ConfigParserBase::optional_text(const ConfigJson& section,
                                                           std::string_view key) {
  const ConfigJson* value = member(section, key);
  // Null is tested before the converter, which would refuse it.
  if (!value || value->is_null())
    return std::nullopt;
  return parse_text_value(*value, key);
}

std::int64_t ConfigParserBase::int_or(const ConfigJson& section, std::string_view key,
                                      std::int64_t fallback) {
  const ConfigJson* value = member(section, key);
  return value ? parse_int_value(*value, key) : fallback;
}

bool ConfigParserBase::bool_or(const ConfigJson& section, std::string_view key, bool fallback) {
  const ConfigJson* value = member(section, key);
  return value ? parse_bool_value(*value, key) : fallback;
}

std::int64_t ConfigParserBase::limit_or(const ConfigJson& section, std::string_view key,
                                        std::int64_t fallback) {
  const ConfigJson* value = member(section, key);
  // The fallback is returned as given, even below 1; only a configured value is checked.
  if (!value)
    return fallback;
  const std::int64_t limit = parse_int_value(*value, key);
  if (limit < 1)
    throw ConfigValueException(*value, std::string(key));
  return limit;
}

// Throws ConfigException directly, since parse calls this outside its try block and no field is at
// fault. A root that is not an object ends as "not found".
const ConfigJson& ConfigParserBase::find_section(const ConfigJson& root,
                                                 const std::string& section_name) {
  const ConfigJson* section = member(root, section_name);
  if (!section || section->is_null()) {
    throw ConfigException("Section: " + section_name + " not found in config file!");
  }
  if (!section->is_object()) {
    throw ConfigException("Section: " + section_name + " must be a JSON object!");
  }
  return *section;
}

}  // namespace zolmar
