#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zolmar {

// The text values of an enumeration, in declaration order. Every enumeration
// of ours specialises this with
//   static constexpr std::array<std::pair<E, std::string_view>, N> MEMBERS;
//   static constexpr bool CASE_INSENSITIVE_LOOKUP;  // true for StringEnum ones
template <typename E>
struct EnumText;

template <typename E>
concept TextEnum = requires {
  EnumText<E>::MEMBERS;
  { EnumText<E>::CASE_INSENSITIVE_LOOKUP } -> std::convertible_to<bool>;
};

// The member's text value: the only form in which a member reaches a message or
// a log line.
template <TextEnum E>
constexpr std::string_view to_string(E member) {
  for (const auto& [candidate, text] : EnumText<E>::MEMBERS) {
    if (candidate == member)
      return text;
  }
  return {};
}

// ASCII lower-casing and comparison. Every enumeration value is plain ASCII
// letters, so this is the whole of "letter case ignored".
std::string ascii_lower(std::string_view text);
bool ascii_equals_ignore_case(std::string_view a, std::string_view b);

// Lookup by text value with letter case ignored, and the rendering of the list
// of valid values used in configuration messages. Available for the
// enumerations that read user-written text (ServerMode, AuthSource, ...).
template <TextEnum E>
requires(EnumText<E>::CASE_INSENSITIVE_LOOKUP) struct StringEnum {
  // The first member, in declaration order, whose value equals `value` with
  // letter case ignored. The text is not trimmed; the empty text matches
  // nothing.
  static std::optional<E> get_by_value(std::string_view value) {
    if (value.empty())
      return std::nullopt;
    for (const auto& [member, text] : EnumText<E>::MEMBERS) {
      if (ascii_equals_ignore_case(text, value))
        return member;
    }
    return std::nullopt;
  }

  static std::optional<E> get_by_value(const char* value) {
    return get_by_value(std::string_view(value));
  }
  static std::optional<E> get_by_value(const std::string& value) {
    return get_by_value(std::string_view(value));
  }

  // The same for a JSON value as found in the configuration: anything that is
  // not a text matches nothing.
  static std::optional<E> get_by_value(const nlohmann::ordered_json& value) {
    if (!value.is_string())
      return std::nullopt;
    return get_by_value(std::string_view(value.get_ref<const std::string&>()));
  }

  // "[v1 | v2 | ...]" in declaration order.
  static std::string all_values() {
    std::string out = "[";
    bool first = true;
    for (const auto& [member, text] : EnumText<E>::MEMBERS) {
      if (!first)
        out += " | ";
      out += text;
      first = false;
    }
    out += "]";
    return out;
  }

  static bool equals_ignore_case(E member, std::string_view value) {
    return ascii_equals_ignore_case(to_string(member), value);
  }
};

// Member form of StringEnum::equals_ignore_case.
template <TextEnum E>
requires(EnumText<E>::CASE_INSENSITIVE_LOOKUP) bool equals_ignore_case(E member,
                                                                       std::string_view value) {
  return StringEnum<E>::equals_ignore_case(member, value);
}

}  // namespace zolmar
