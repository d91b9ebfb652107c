/*
 * Tests choosing the interface language from a locale string, parsing dotted version numbers,
 * deciding whether an offered version is newer, and matching an update offer exactly.
 */
#include "core/language.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

// Underscores become hyphens and anything from a dot on is dropped. Letter case is kept. Base
// languages other than es, pt and en fall back to en, as do empty, missing, "C" and @-modified
// locales.
TEST(Language, FromLocale) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"es-ES", "es-ES"},
      {"es_ES.UTF-8", "es-ES"},
      {"pt-BR", "pt-BR"},
      {"pt_BR", "pt-BR"},
      {"en", "en"},
      {"EN-US", "EN-US"},
      {"EN-us", "EN-us"},
      {"fr-FR", "en"},
      {"es-419", "es-419"},
      {".", "en"},
      {"", "en"},
      {std::nullopt, "en"},
      {"english", "en"},
      {"e", "en"},
      {"es_ES_valencia", "es-ES-valencia"},
      {"C.UTF-8", "en"},
      {"ES", "ES"},
      {"ptx-BR", "en"},
      {".es", "en"},
      {"es@euro", "en"},
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(language_from_locale(locale), expected) << locale.value_or("(none)");
  }
}

// Surrounding whitespace, including a no-break space, is trimmed. Each part is decimal, may start
// with a single plus, and may have leading zeros. A part above the uint64 maximum, an empty part,
// a letter or an inner space makes the whole parse fail.
TEST(Language, ParseVersion) {
  using Numbers = std::vector<std::uint64_t>;
  const std::pair<std::string, std::optional<Numbers>> cases[] = {
      {"0.3.6", Numbers{0, 3, 6}},
      {" \t0.3.6\u00a0\n", Numbers{0, 3, 6}},
      {"+1.2", Numbers{1, 2}},
      {"1.+2", Numbers{1, 2}},
      {"007", Numbers{7}},
      {"18446744073709551615", Numbers{18446744073709551615u}},
      {"1.18446744073709551615", Numbers{1, 18446744073709551615u}},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"1.-2", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"1. 2", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_version(text), expected) << text;
  }
}

// Parts are compared as numbers, not text, so 10 beats 6. A trailing zero part counts as equal,
// and a shorter prefix is not newer. If either side fails to parse, the answer is false.
TEST(Language, CompareVersions) {
  struct Case {
    const char* offered;
    const char* own;
    bool newer;
  };
  const Case cases[] = {
      {"0.3.10", "0.3.6", true},   {"0.4", "0.3.6", true},
      {"0.3.6", "0.3.6", false},   {"0.3.6.0", "0.3.6", false},
      {"0.3.6.1", "0.3.6", true},  {"0.3", "0.3.6", false},
      {"0.3.5", "0.3.6", false},   {"1", "0.99.99", true},
      {"v0.4", "0.3.6", false},    {"0.4", "0.3.x", false},
      {"", "0.3.6", false},        {"18446744073709551615", "18446744073709551614", true},
      {"0.3.6", "0.3.6.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.offered, c.own), c.newer) << c.offered << " against " << c.own;
  }
}

// Version and link must match exactly, with no trimming and no case folding.
TEST(Language, SameUpdateOffer) {
  const OfferedUpdate offered{"0.4.0", "https://velmora.example/get"};
  EXPECT_TRUE(same_update_offer("0.4.0", "https://velmora.example/get", offered));
  EXPECT_FALSE(same_update_offer("0.4.0", "https://velmora.example/get2", offered));
  EXPECT_FALSE(same_update_offer("0.4.0 ", "https://velmora.example/get", offered));
  EXPECT_FALSE(same_update_offer("0.4.0", "HTTPS://velmora.example/get", offered));
  EXPECT_FALSE(same_update_offer("0.4.1", "https://velmora.example/get", offered));
}

}  // namespace
}  // namespace tarnix
