/*
 * Finds configuration keys that are not in a set of known ones and words the warning about them.
 * unknown_members picks out the unknown names, nearest_key looks for a likely intended spelling by
 * edit distance, and UnknownKey::text builds the sentence from the stored results.
 */
#include "config/unknown_keys.hpp"

#include <algorithm>
#include <cctype>

#include "platform/text/escape.hpp"

namespace zolmar {

namespace {

// Longest key shown in a warning; the rest is cut.
constexpr std::size_t SHOWN_KEY = 80;

char folded(char c) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Optimal string alignment distance, letter case aside.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit and not two: PROT is 1 away from PORT.
      if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
          folded(a[i - 2]) == folded(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string shown(std::string_view key) {
  if (key.size() <= SHOWN_KEY)
    return platform::text::one_line(key);
  return platform::text::one_line(key.substr(0, SHOWN_KEY)) + "...";
}

}  // namespace

std::string nearest_key(std::string_view key, const KeyLookups::Keys& known) {
  if (key.empty() || key.size() > MAX_SUGGESTED_KEY)
    return {};
  // FAILMODE has 8 characters, so 8 / 3 = 2 edits are allowed; FAIL_MODE is 1 away and is
  // suggested.
  const std::size_t allowed = std::clamp<std::size_t>(key.size() / 3, 1, 3);
  std::string best;
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : known) {
    const std::size_t distance = edit_distance(key, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<std::string> unknown_members(const ConfigJson& object, const KeyLookups::Keys& known) {
  std::vector<std::string> unknown;
  if (!object.is_object())
    return unknown;
  for (const auto& [key, value] : object.items()) {
    if (known.find(key) == known.end())
      unknown.push_back(key);
  }
  return unknown;
}

std::string UnknownKey::text() const {
  std::string text = shown(key) + ": unknown key";
  if (!section.empty())
    text += " in section " + shown(section);
  // A known place for the key outranks a similar spelling.
  if (!belongs_in.empty())
    return text + "; it belongs in " + belongs_in + ".";
  if (!suggestion.empty())
    return text + "; did you mean " + suggestion + "?";
  return text + "; it is ignored.";
}

}  // namespace zolmar
