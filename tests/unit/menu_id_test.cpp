/*
 * Tests the text form of menu identifiers. Every variant except Join converts to text and back and
 * compares equal under menu_id_eq. Join is written but never read back, reading accepts only exact
 * texts, and equality compares payloads as well as kinds.
 */
#include "core/menu_id.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(MenuId, EveryVariantRoundTripsExceptJoin) {
  const MenuId ids[] = {
      {MenuId::Pair{}},          {MenuId::Cancel{}},        {MenuId::PairPage{}},
      {MenuId::Listen{4321}},    {MenuId::ListenSystem{}},  {MenuId::Stop{}},
      {MenuId::Project{"p:1"}},  {MenuId::Lang{"pt-BR"}},   {MenuId::Screen{}},
      {MenuId::Auto{}},          {MenuId::Mic{}},           {MenuId::Mic{"USB: Mic"}},
      {MenuId::Open{}},          {MenuId::Update{}},        {MenuId::Account{"acme"}},
      {MenuId::AccountAdd{}},    {MenuId::SignOut{}},       {MenuId::Quit{}},
  };
  for (const MenuId& id : ids) {
    const std::string text = menu_id_to_text(id);
    const auto back = menu_id_from_text(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(menu_id_eq(*back, id)) << text;
  }
  // Join has a text form, but menu_id_from_text refuses it.
  EXPECT_EQ(menu_id_to_text({MenuId::Join{"acme"}}), "join:acme");
  EXPECT_FALSE(menu_id_from_text("join:acme").has_value());
}

TEST(MenuId, ReadsTextsExactly) {
  struct Case {
    const char* text;
    std::optional<MenuId> expected;
  };
  // Variants with a text payload reject an empty one, and "mic-default" is the Mic without a
  // device. Listen numbers must fit in 32 bits, with 4294967295 the largest. A leading plus and
  // leading zeros are accepted, while a minus, a space or no digits are rejected. Case and
  // trailing whitespace are not forgiven.
  const Case cases[] = {
      {"mic:", std::nullopt},
      {"lang:", std::nullopt},
      {"project:", std::nullopt},
      {"account:", std::nullopt},
      {"mic-default", MenuId{MenuId::Mic{}}},
      {"account:account-add", MenuId{MenuId::Account{"account-add"}}},
      {"mic:USB: Mic", MenuId{MenuId::Mic{"USB: Mic"}}},
      {"listen:4294967295", MenuId{MenuId::Listen{4294967295u}}},
      {"listen:4294967296", std::nullopt},
      {"listen:99999999999999999999999", std::nullopt},
      {"listen:-1", std::nullopt},
      {"listen: 1", std::nullopt},
      {"listen:", std::nullopt},
      {"listen:+", std::nullopt},
      {"listen:+12", MenuId{MenuId::Listen{12}}},
      {"listen:007", MenuId{MenuId::Listen{7}}},
      {"Pair", std::nullopt},
      {"pair ", std::nullopt},
      {"quit\n", std::nullopt},
      {"window-reload", std::nullopt},
      {"", std::nullopt},
      {"other:thing", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = menu_id_from_text(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(menu_id_eq(*got, *c.expected)) << c.text;
    }
  }
}

TEST(MenuId, EqualityLooksAtPayloads) {
  // A Mic without a device differs from a Mic with an empty name, and kinds with the same payload
  // differ.
  EXPECT_FALSE(menu_id_eq({MenuId::Mic{}}, {MenuId::Mic{""}}));
  EXPECT_FALSE(menu_id_eq({MenuId::Listen{1}}, {MenuId::Listen{2}}));
  EXPECT_FALSE(menu_id_eq({MenuId::Account{"a"}}, {MenuId::Join{"a"}}));
  EXPECT_TRUE(menu_id_eq({MenuId::Join{"a"}}, {MenuId::Join{"a"}}));
}

}  // namespace
}  // namespace tarnix
