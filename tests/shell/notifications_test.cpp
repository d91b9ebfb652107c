// The portable rules of notifications: the recent list, the body's escaping and the fallback child.
#include "shell/notifications.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnix {
namespace {

// The list holds RECENT_NOTIFICATIONS items, and 25 keeps leave 20, so the first five are pushed
// out; each item was moved in, so the list held its only strong reference and pushing it out frees
// the int.
TEST(RecentList, KeepsTheNewestAndReleasesTheOldest) {
  RecentList<std::shared_ptr<int>> list(RECENT_NOTIFICATIONS);
  std::vector<std::weak_ptr<int>> watched;
  for (int i = 0; i < 25; ++i) {
    auto item = std::make_shared<int>(i);
    // The weak_ptr is taken before the move, so it can show later whether anything still keeps the
    // item alive.
    watched.push_back(item);
    EXPECT_TRUE(list.keep(std::move(item)));
  }
  EXPECT_EQ(list.size(), 20u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(watched[i].expired(), i < 5) << i;
}

// Ids 1 to 5 were pushed out by the last five keeps and 26 was never kept, so contains is true
// only for the 20 still held.
TEST(RecentList, KnowsOnlyTheItemsItStillHolds) {
  RecentList<std::uint32_t> ids(RECENT_NOTIFICATIONS);
  for (std::uint32_t id = 1; id <= 25; ++id) ids.keep(id);
  for (std::uint32_t id = 1; id <= 26; ++id) EXPECT_EQ(ids.contains(id), id > 5 && id <= 25) << id;
}

// An item the list cannot take (here: its move fails) is released and the list stays as it was.
struct Fragile {
  std::shared_ptr<int> held;
  bool fail_on_move = false;
  Fragile(std::shared_ptr<int> h, bool fail) : held(std::move(h)), fail_on_move(fail) {}
  // Copying held instead of moving it means a throw leaves the source untouched; the source is
  // emptied only once the move has succeeded.
  Fragile(Fragile&& other) : held(other.held), fail_on_move(other.fail_on_move) {
    if (fail_on_move) throw std::runtime_error("no room");
    other.held.reset();
  }
  Fragile& operator=(Fragile&& other) {
    if (other.fail_on_move) throw std::runtime_error("no room");
    held = std::move(other.held);
    fail_on_move = other.fail_on_move;
    return *this;
  }
};

// With room for two, a keep whose move throws returns false, takes no slot (the third keep still
// fits) and leaves no copy inside, so the int is freed once the temporary argument ends.
TEST(RecentList, AnItemItCannotTakeIsReleasedWithoutHarm) {
  RecentList<Fragile> list(2);
  EXPECT_TRUE(list.keep(Fragile(std::make_shared<int>(1), false)));
  auto doomed = std::make_shared<int>(2);
  std::weak_ptr<int> watched = doomed;
  EXPECT_FALSE(list.keep(Fragile(std::move(doomed), true)));
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(list.keep(Fragile(std::make_shared<int>(3), false)));
  EXPECT_EQ(list.size(), 2u);
}

// The ampersand is escaped too, so an entity already in the text shows literally; valid UTF-8
// passes unchanged, and each invalid byte, whether a lone 0xFF or a cut-off sequence, becomes one
// U+FFFD.
TEST(EscapeBodyMarkup, MarkupCharactersShowLiterally) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"it's \"quoted\"", "it&apos;s &quot;quoted&quot;"},
      {"&amp;", "&amp;amp;"},
      {"Añadir ✓", "Añadir ✓"},
      {"", ""},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad \xff & byte", "bad \xEF\xBF\xBD &amp; byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_body_markup(c.in), c.out) << c.in;
}

// The script is fixed text; title and body arrive only as environment variables expanded inside
// double quotes, so $(...) and backquotes reach notify-send as plain text. Only the body is
// markup-escaped.
TEST(NotifySendCommand, AFixedScriptWithTheTextsOnlyInItsEnvironment) {
  const NotifyRequest request{"$(touch /tmp/x) \"title\"", "a <b> & `c`"};
  const ChildCommand command = notify_send_command(request);
  EXPECT_EQ(command.program, "/bin/sh");
  EXPECT_THAT(command.argv,
              ::testing::ElementsAre("sh", "-c",
                                     "exec notify-send --app-name=Velmora -- \"$TARNIX_NOTIFY_TITLE\" "
                                     "\"$TARNIX_NOTIFY_BODY\""));
  EXPECT_THAT(command.env,
              ::testing::ElementsAre(
                  std::pair<std::string, std::string>("TARNIX_NOTIFY_TITLE", request.title),
                  std::pair<std::string, std::string>("TARNIX_NOTIFY_BODY", "a &lt;b&gt; &amp; `c`")));
}

// Only entries whose name equals an override exactly are dropped, not TARNIX_NOTIFY_TITLE_X; the
// rest keep their order, overrides follow in the given order, and values may hold '=' or be empty.
TEST(ChildEnvironment, OverridesReplaceTheParentsEntriesOfTheSameName) {
  const std::vector<std::string> parent = {"PATH=/usr/bin", "TARNIX_NOTIFY_TITLE=old", "HOME=/home/u",
                                           "TARNIX_NOTIFY_TITLE_X=kept", "EMPTY="};
  EXPECT_THAT(child_environment(parent, {{"TARNIX_NOTIFY_TITLE", "new = title"}, {"TARNIX_NOTIFY_BODY", ""}}),
              ::testing::ElementsAre("PATH=/usr/bin", "HOME=/home/u", "TARNIX_NOTIFY_TITLE_X=kept",
                                     "EMPTY=", "TARNIX_NOTIFY_TITLE=new = title", "TARNIX_NOTIFY_BODY="));
}

// Surrounding whitespace is trimmed and invalid bytes replaced before the prefix is added;
// whitespace-only output gives the exit code instead.
TEST(NotifySendFailure, TheErrorOutputTrimmedAndMadeValid) {
  EXPECT_EQ(notify_send_failure("  sh: 1: exec: notify-send: not found\n", 127),
            "notify-send: sh: 1: exec: notify-send: not found");
  EXPECT_EQ(notify_send_failure("bad \xff byte\n", 1), "notify-send: bad \xEF\xBF\xBD byte");
  EXPECT_EQ(notify_send_failure(" \n", 3), "notify-send: ended with exit code 3");
}

}  // namespace
}  // namespace tarnix
