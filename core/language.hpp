#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/offered_update.hpp"

namespace tarnix {

// The language the program works in, from the platform's preferred UI language ("es_ES.UTF-8",
// "pt-BR", …): the tag with "_" written as "-" and its case kept when its primary language is one
// the program knows ("es", "en", "pt"); "en" for anything else, and for none.
std::string language_from_locale(std::optional<std::string_view> locale);

// A dotted version ("0.3.6") as its numbers; none when any piece is not an unsigned 64-bit decimal
// number (an optional "+" and digits only) or the text is empty. White space around it is ignored.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// Whether the offered version is newer than our own. Missing trailing numbers count as 0; an
// unreadable version on either side is never newer.
bool compare_versions(std::string_view offered, std::string_view own);

// Whether an announced update is the one already offered: the same version and url, byte for byte.
bool same_update_offer(std::string_view version, std::string_view url, const OfferedUpdate& offered);

}  // namespace tarnix
