/*
 * Picks a language tag from a locale text and compares dotted version texts piece by piece as
 * unsigned numbers.
 */
#include "core/language.hpp"

#include <algorithm>
#include <limits>

#include "core/unicode_space.hpp"

namespace tarnix {

namespace {

// One piece of a dotted version: an optional "+", then at least one digit; at most 2^64 − 1.
std::optional<std::uint64_t> read_version_piece(std::string_view piece) {
  // One leading plus is allowed; "+" alone leaves an empty piece and is refused, and "++1" fails
  // on its second plus.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a piece above 2^64 − 1: with value 1844674407370955161 and digit 6, (MAX − 6) / 10
    // is 1844674407370955160, so the check fails.
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string language_from_locale(std::optional<std::string_view> locale) {
  const std::string_view text = locale.value_or(std::string_view{});
  // The tag keeps only the text before the first dot, with underscores made hyphens: "pt_BR.UTF-8"
  // gives "pt-BR". A primary other than es, en or pt gives "en".
  std::string tag(text.substr(0, text.find('.')));
  std::replace(tag.begin(), tag.end(), '_', '-');
  const std::string primary = ascii_lower(std::string_view(tag).substr(0, tag.find('-')));
  if (primary == "es" || primary == "en" || primary == "pt") return tag;
  return "en";
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  // White space is trimmed only around the whole text; an empty piece, as in "1..2" or "1.",
  // refuses it all.
  text = trim_unicode_space(text);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = text.find('.');
    const auto number = read_version_piece(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

// True only when `offered` is newer than `own`. Missing pieces count as zero, so "1.2" and "1.2.0"
// are equal. An unreadable version gives false.
bool compare_versions(std::string_view offered, std::string_view own) {
  const auto a = parse_version(offered);
  const auto b = parse_version(own);
  if (!a || !b) return false;
  const std::size_t count = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    const std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    // The first differing piece decides: "1.10" against "1.9" compares 10 with 9 and gives true.
    if (x != y) return x > y;
  }
  return false;
}

bool same_update_offer(std::string_view version, std::string_view url, const OfferedUpdate& offered) {
  return version == offered.version && url == offered.url;
}

}  // namespace tarnix
