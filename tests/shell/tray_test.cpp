// The tray's update rules over a native side that writes down what it is asked to do.
#include "shell/tray.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/shell/menu_items.hpp"

#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Item = MenuItem;

// Everything the fake is asked to do, one line a call, in order. An operation whose line starts with
// `fail_on` fails instead.
struct Journal {
  // Every call the fakes receive is appended here in order, including calls that fail, so a test
  // can compare the full sequence.
  std::vector<std::string> lines;
  // A prefix to match against journal lines. The empty string makes nothing fail; "check" makes
  // every check entry fail.
  std::string fail_on;

  // Records the line first and only then decides whether the call fails. A refused call therefore
  // still appears in the expected calls, as the last line of the
  // FailedBuildLeavesMenuIconAndTooltip case shows.
  Status note(std::string line) {
    // `rfind` with position 0 only tests whether `line` starts with `fail_on`. With fail_on
    // "set_text", the line "set_text Zoom call: listening 0:02" fails and "set_picture 2" does
    // not.
    const bool fails = !fail_on.empty() && line.rfind(fail_on, 0) == 0;
    lines.push_back(std::move(line));
    // The context produces the "cannot set_text: the desktop refused" text that the tray's log
    // lines end with in the update cases.
    if (fails) return Error("the desktop refused").context("cannot " + fail_on);
    return Ok{};
  }
};

// Maps a picture back to the status number it was drawn from by redrawing states 0 to 3 and
// comparing each. The journal then reads "set_picture 2" instead of holding pixels. A picture
// matching none of the four states gives -1.
int picture_state(const IconPicture& picture) {
  for (int state = 0; state <= 3; ++state) {
    if (picture == draw_status_icon(static_cast<std::uint8_t>(state))) return state;
  }
  return -1;
}

// Keeps its label so `text()` reports the current text. `set_text` changes the label only when the
// journal lets the call succeed.
struct FakeEntry : NativeEntry {
  FakeEntry(Journal& j, std::string l) : journal(j), label(std::move(l)) {}
  std::string text() const override { return label; }
  Status set_text(std::string_view text) override {
    Status noted = journal.note(fmt::format("set_text {}", text));
    // A refused `set_text` leaves the old label in place.
    if (noted) label = text;
    return noted;
  }
  Journal& journal;
  std::string label;
};

// Keeps the appended entries so that `make_submenu_entry` can report how many children a submenu
// got before its entry was made.
struct FakeMenu : NativeMenu {
  explicit FakeMenu(Journal& j) : journal(j) {}
  Status append(std::shared_ptr<NativeEntry> entry) override {
    Status noted = journal.note("append");
    // A refused append does not add the entry, so the child count only covers appends that
    // succeeded.
    if (noted) entries.push_back(std::move(entry));
    return noted;
  }
  Journal& journal;
  std::vector<std::shared_ptr<NativeEntry>> entries;
};

// Holds the menu and tooltip last accepted, which the tests read through `Fixture::icon()`.
// `set_picture` only journals the state number and stores nothing.
struct FakeIcon : NativeTrayIcon {
  FakeIcon(Journal& j, std::shared_ptr<NativeMenu> m, std::string t)
      : journal(j), menu(std::move(m)), tooltip(t) {}
  Status set_menu(std::shared_ptr<NativeMenu> m) override {
    Status noted = journal.note("set_menu");
    if (noted) menu = std::move(m);
    return noted;
  }
  Status set_picture(const IconPicture& picture) override {
    return journal.note(fmt::format("set_picture {}", picture_state(picture)));
  }
  Status set_tooltip(std::string_view text) override {
    Status noted = journal.note(fmt::format("set_tooltip {}", text));
    if (noted) tooltip = text;
    return noted;
  }
  Journal& journal;
  std::shared_ptr<NativeMenu> menu;
  std::string tooltip;
};

struct FakeNative : TrayNative {
  Result<std::shared_ptr<NativeMenu>> make_menu() override {
    // The journal is asked first, so a refused call returns the error without creating a menu.
    if (Status noted = journal.note("make_menu"); !noted) return std::move(noted).take_error();
    return std::shared_ptr<NativeMenu>(std::make_shared<FakeMenu>(journal));
  }
  Result<std::shared_ptr<NativeEntry>> make_plain_entry(std::string_view label, bool enabled,
                                                        std::optional<std::string_view> id) override {
    // Text lines carry no id, and the journal shows them as "id=(own)".
    return entry(fmt::format("plain {} enabled={} id={}", label, enabled, id ? *id : "(own)"), label);
  }
  Result<std::shared_ptr<NativeEntry>> make_check_entry(std::string_view label, bool enabled, bool checked,
                                                        std::string_view id) override {
    return entry(fmt::format("check {} enabled={} checked={} id={}", label, enabled, checked, id), label);
  }
  Result<std::shared_ptr<NativeEntry>> make_submenu_entry(std::string_view label, bool enabled,
                                                          std::shared_ptr<NativeMenu> children) override {
    // Assumes the children menu came from this fake's `make_menu`. Its entry count is taken when
    // the submenu entry is made, so "children=2" proves that both children were appended before
    // the entry was made.
    const auto* menu = dynamic_cast<FakeMenu*>(children.get());
    return entry(fmt::format("submenu {} enabled={} children={}", label, enabled, menu->entries.size()),
                 label);
  }
  // A separator is journaled as a bare "separator" with an empty label.
  Result<std::shared_ptr<NativeEntry>> make_separator() override { return entry("separator", ""); }
  Result<std::unique_ptr<NativeTrayIcon>> make_tray_icon(std::shared_ptr<NativeMenu> menu,
                                                         const IconPicture& picture,
                                                         std::string_view tooltip) override {
    // The tooltip is journaled as it arrives. The startup test expects "Velmora" here.
    Status noted = journal.note(fmt::format("make_tray_icon {} {}", picture_state(picture), tooltip));
    if (!noted) return std::move(noted).take_error();
    // The new icon starts out holding the menu and tooltip it was made with, without any
    // `set_menu` or `set_tooltip` line in the journal.
    return std::unique_ptr<NativeTrayIcon>(
        std::make_unique<FakeIcon>(journal, std::move(menu), std::string(tooltip)));
  }

  // Shared by all the entry factories: one journal line, then a fresh entry carrying the label. A
  // refused line yields the error and no entry.
  Result<std::shared_ptr<NativeEntry>> entry(std::string line, std::string_view label) {
    if (Status noted = journal.note(std::move(line)); !noted) return std::move(noted).take_error();
    return std::shared_ptr<NativeEntry>(std::make_shared<FakeEntry>(journal, std::string(label)));
  }

  // Every menu, entry and icon this fake makes holds a reference to this one journal. One list
  // therefore orders calls across all of them, and the fake must outlive whatever it made.
  Journal journal;
};

using testing::check;
using testing::command;
using testing::text;

// Seven items whose positions the cases rely on: text lines at 0 and 1, a separator at 2, the
// check at 3, the listen command at 4, the Language submenu at 5 and Quit at 6.
TrayMenu base_menu() {
  TrayMenu menu;
  menu.tooltip = "Velmora: ready";
  menu.icon_state = 1;
  menu.items = {
      text("Signed in as Ana"),
      text("No call"),
      MenuItem{Item::Separator{}},
      check(true, "screen", "Share the call's window"),
      command(true, "listen:4242", "Listen to Zoom"),
      MenuItem{Item::Submenu{true, "Language", {text("Choose one"), check(true, "lang:en", "English")}}},
      command(true, "quit", "Quit"),
  };
  return menu;
}

// `std::get` throws `std::bad_variant_access` if item 5 ever stops being a submenu.
Item::Submenu& language(TrayMenu& menu) {
  return std::get<Item::Submenu>(menu.items[5].kind);
}

struct Fixture {
  Fixture() {
    // The journal has no `fail_on` yet, so this first build cannot be refused.
    Result<TrayIconState> made = make_tray_icon(native, base_menu());
    EXPECT_TRUE(made.ok());
    tray = std::move(made.value());
    // Cleared so that a test sees only the calls its own update makes.
    native->journal.lines.clear();
  }
  // A reference `dynamic_cast` throws `std::bad_cast` rather than returning null if the tray holds
  // some other icon type.
  FakeIcon& icon() { return dynamic_cast<FakeIcon&>(*tray.icon); }

  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  TrayIconState tray;
};

TEST(Tray, MakingTheIconBuildsTheMenuInOrderWithTheStatePictureAndTooltip) {
  FakeNative native;
  // The no-op deleter lets a stack object be passed as a shared pointer. `made` is declared later
  // and is destroyed before `native`.
  std::shared_ptr<FakeNative> shared(&native, [](FakeNative*) {});
  Result<TrayIconState> made = make_tray_icon(shared, startup_tray_menu());
  ASSERT_TRUE(made.ok());
  EXPECT_THAT(native.journal.lines,
              ElementsAre("make_menu", "plain Starting\u2026 enabled=false id=(own)", "append", "separator",
                          "append", "plain Quit enabled=true id=quit", "append", "make_tray_icon 0 Velmora"));
  // Only the one top-level text line is kept for later in-place text updates.
  EXPECT_EQ(made.value().text_entries.size(), 1u);
  EXPECT_EQ(made.value().applied.tooltip, "Velmora");
}

TEST(Tray, SubmenuChildrenAreBuiltFirstAndTheirTextLinesAreNotKept) {
  FakeNative native;
  // Builds a one-item list holding only the Language submenu from `base_menu`.
  Result<NativeMenuBuild> build = make_native_menu(native, {base_menu().items[5]});
  ASSERT_TRUE(build.ok());
  // The outer menu is made first, then the inner one and its two children. Only after that is the
  // submenu entry made and appended to the outer menu.
  EXPECT_THAT(native.journal.lines,
              ElementsAre("make_menu", "make_menu", "plain Choose one enabled=false id=(own)", "append",
                          "check English enabled=true checked=true id=lang:en", "append",
                          "submenu Language enabled=true children=2", "append"));
  // "Choose one" lies inside the submenu, so no text entry is kept for it.
  EXPECT_THAT(build.value().text_entries, IsEmpty());
}

struct UpdateCase {
  std::string name;
  std::function<void(TrayMenu&)> change;
  // Copied into the journal only after the fixture has built the icon.
  std::string fail_on;
  std::vector<std::string> calls;   // what the native side is asked, in order
  std::vector<std::string> logged;  // "LEVEL text" of the tray's lines
};

// Lets gtest show a failing case by its name instead of its bytes.
void PrintTo(const UpdateCase& c, std::ostream* out) {
  *out << c.name;
}

std::string logged_line(const testing::LogLine& line) {
  return std::string(log_level_name(line.level)) + " " + line.text;
}

// The calls that open every rebuild of `base_menu`: a new menu, then the two text lines and the
// separator, each followed by its append.
const std::vector<std::string> REBUILD = {
    "make_menu", "plain Signed in as Ana enabled=false id=(own)",
    "append",    "plain No call enabled=false id=(own)",
    "append",    "separator",
    "append",
};

// Appends the calls that follow the common opening, keeping their order.
std::vector<std::string> rebuild_with(std::vector<std::string> rest) {
  std::vector<std::string> all = REBUILD;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

class TrayUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(TrayUpdate, AsksTheNativeSideForTheLeastChange) {
  const UpdateCase& c = GetParam();
  Fixture f;
  // A copy of the pointer, used to show that a refused rebuild left the icon's menu untouched.
  const auto menu_before = f.icon().menu;
  f.native->journal.fail_on = c.fail_on;
  testing::LogCapture logs;
  TrayMenu next = base_menu();
  c.change(next);
  update_tray(f.tray, next);

  EXPECT_EQ(f.native->journal.lines, c.calls);
  std::vector<std::string> logged;
  for (const auto& line : logs.all()) {
    // Lines from other log targets are dropped, so only the tray's own warnings are compared.
    if (line.target == LOG_TRAY) logged.push_back(logged_line(line));
  }
  EXPECT_EQ(logged, c.logged);

  // These are the cases where the new menu never reached the icon. The other failures (a text
  // line, the picture, the tooltip) still count the whole `next` as applied.
  const bool refused = c.fail_on == "make_menu" || c.fail_on == "check" || c.fail_on == "set_menu";
  if (refused) {
    // Nothing moved: the next menu is compared with the one still applied.
    EXPECT_EQ(f.icon().menu, menu_before);
    // Resetting the journal also clears `fail_on`, so the follow-up update runs with nothing
    // refused.
    f.native->journal = {};
    // Updating back to `base_menu` must ask nothing. This shows that the menu, icon state and
    // tooltip in `next` were none of them recorded as applied.
    update_tray(f.tray, base_menu());
    EXPECT_THAT(f.native->journal.lines, IsEmpty());
  } else {
    // The new menu counts as applied even when the picture or the tooltip could not change.
    f.native->journal = {};
    update_tray(f.tray, next);
    EXPECT_THAT(f.native->journal.lines, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayUpdate,
    ::testing::Values(
        UpdateCase{"Equal", [](TrayMenu&) {}, "", {}, {}},
        UpdateCase{"TopLevelTextLines",
                   [](TrayMenu& m) { m.items[1] = text("Zoom call: listening 0:01"); },
                   "",
                   {"set_text Zoom call: listening 0:01"},
                   {}},
        UpdateCase{"TextLineThatCannotChange",
                   [](TrayMenu& m) {
                     // A changed top-level text line is set in place with `set_text` rather than
                     // by a rebuild. Its refusal logs a warning and does not stop the picture
                     // change that follows.
                     m.items[1] = text("Zoom call: listening 0:02");
                     m.icon_state = 2;
                   },
                   "set_text",
                   {"set_text Zoom call: listening 0:02", "set_picture 2"},
                   {"WARN a menu line could not change: cannot set_text: the desktop refused"}},
        UpdateCase{"TextLineInsideASubmenuWaitsForTheNextRebuild",
                   [](TrayMenu& m) { language(m).items[0] = text("Pick one"); },
                   "",
                   {},
                   {}},
        UpdateCase{"TogglingACheckRebuilds",
                   [](TrayMenu& m) { std::get<Item::Check>(m.items[3].kind).checked = false; },
                   "",
                   rebuild_with({"check Share the call's window enabled=true checked=false id=screen",
                                 "append", "plain Listen to Zoom enabled=true id=listen:4242", "append",
                                 "make_menu", "plain Choose one enabled=false id=(own)", "append",
                                 "check English enabled=true checked=true id=lang:en", "append",
                                 "submenu Language enabled=true children=2", "append",
                                 "plain Quit enabled=true id=quit", "append", "set_menu"}),
                   {}},
        UpdateCase{"DisablingACommandRebuildsWithANewTextLineAndPicture",
                   [](TrayMenu& m) {
                     // A changed enabled flag forces a rebuild. The new text at item 0 is then
                     // built into the fresh menu instead of being sent as a `set_text`.
                     std::get<Item::Command>(m.items[4].kind).enabled = false;
                     m.items[0] = text("Signed in as Bea");
                     // The picture is set only after `set_menu` has accepted the new menu.
                     m.icon_state = 3;
                   },
                   "",
                   {"make_menu",
                    "plain Signed in as Bea enabled=false id=(own)",
                    "append",
                    "plain No call enabled=false id=(own)",
                    "append",
                    "separator",
                    "append",
                    "check Share the call's window enabled=true checked=true id=screen",
                    "append",
                    "plain Listen to Zoom enabled=false id=listen:4242",
                    "append",
                    "make_menu",
                    "plain Choose one enabled=false id=(own)",
                    "append",
                    "check English enabled=true checked=true id=lang:en",
                    "append",
                    "submenu Language enabled=true children=2",
                    "append",
                    "plain Quit enabled=true id=quit",
                    "append",
                    "set_menu",
                    "set_picture 3"},
                   {}},
        UpdateCase{
            "AddingAnEntryRebuilds",
            [](TrayMenu& m) { m.items.push_back(command(true, "update", "Download Velmora 0.4.0\u2026")); },
            "",
            rebuild_with({"check Share the call's window enabled=true checked=true id=screen", "append",
                          "plain Listen to Zoom enabled=true id=listen:4242", "append", "make_menu",
                          "plain Choose one enabled=false id=(own)", "append",
                          "check English enabled=true checked=true id=lang:en", "append",
                          "submenu Language enabled=true children=2", "append",
                          "plain Quit enabled=true id=quit", "append",
                          "plain Download Velmora 0.4.0\u2026 enabled=true id=update", "append", "set_menu"}),
            {}},
        UpdateCase{"IconStateAlone", [](TrayMenu& m) { m.icon_state = 2; }, "", {"set_picture 2"}, {}},
        UpdateCase{"TooltipAlone",
                   [](TrayMenu& m) { m.tooltip = "Velmora: listening"; },
                   "",
                   {"set_tooltip Velmora: listening"},
                   {}},
        UpdateCase{"FailedBuildLeavesMenuIconAndTooltip",
                   [](TrayMenu& m) {
                     // The build stops at the refused check entry. No further entries, no
                     // `set_menu`, and none of the picture or tooltip changes below are asked for.
                     std::get<Item::Check>(m.items[3].kind).checked = false;
                     m.icon_state = 0;
                     m.tooltip = "Velmora: offline";
                   },
                   "check",
                   rebuild_with({"check Share the call's window enabled=true checked=false id=screen"}),
                   {"WARN the menu could not be made: cannot check: the desktop refused"}},
        UpdateCase{"RefusedMenuLeavesIconAndTooltip",
                   [](TrayMenu& m) {
                     // Dropping Quit forces a rebuild. When `set_menu` is refused, the new state
                     // and tooltip are not sent either.
                     m.items.pop_back();
                     m.icon_state = 2;
                     m.tooltip = "Velmora: offline";
                   },
                   "set_menu",
                   rebuild_with({"check Share the call's window enabled=true checked=true id=screen",
                                 "append", "plain Listen to Zoom enabled=true id=listen:4242", "append",
                                 "make_menu", "plain Choose one enabled=false id=(own)", "append",
                                 "check English enabled=true checked=true id=lang:en", "append",
                                 "submenu Language enabled=true children=2", "append", "set_menu"}),
                   {"WARN the menu could not be made: cannot set_menu: the desktop refused"}},
        UpdateCase{"FailedPictureStillSetsTheTooltip",
                   [](TrayMenu& m) {
                     // A refused picture is logged as a warning, and the tooltip is still set
                     // afterwards.
                     m.icon_state = 3;
                     m.tooltip = "Velmora: the connection is lost";
                   },
                   "set_picture",
                   {"set_picture 3", "set_tooltip Velmora: the connection is lost"},
                   {"WARN the tray icon could not change: cannot set_picture: the desktop refused"}},
        UpdateCase{"FailedTooltipIsADebugLine",
                   [](TrayMenu& m) { m.tooltip = "Velmora: listening"; },
                   "set_tooltip",
                   {"set_tooltip Velmora: listening"},
                   {"DEBUG the tooltip could not change: cannot set_tooltip: the desktop refused"}}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

// `text` goes into `tooltip_text`, and `shown` is what must come out.
struct TooltipCase {
  std::string name;
  std::string text;
  std::string shown;
};

void PrintTo(const TooltipCase& c, std::ostream* out) {
  *out << c.name;
}

class TooltipCut : public ::testing::TestWithParam<TooltipCase> {};

// The limit is counted in UTF-16 units, not bytes or code points. Invalid input comes out with
// replacement characters.
TEST_P(TooltipCut, KeepsAtMost127Utf16UnitsAndWholeCharacters) {
  EXPECT_EQ(tooltip_text(GetParam().text), GetParam().shown);
}

// Zero repetitions give an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TooltipCut,
    ::testing::Values(
        TooltipCase{"Short", "Velmora: listening to Zoom", "Velmora: listening to Zoom"},
        TooltipCase{"Exactly127", repeat("a", 127), repeat("a", 127)},
        TooltipCase{"TwoHundredUnits", repeat("a", 200), repeat("a", 127)},
        // Two-byte and three-byte characters are one unit each however many bytes they take.
        TooltipCase{"MultiByteCharacters", repeat("\u00e9", 100) + repeat("\u2026", 100),
                    repeat("\u00e9", 100) + repeat("\u2026", 27)},
        // A character past the BMP takes a surrogate pair: it is left out whole when only one unit is left.
        TooltipCase{"PairAtTheEdge", repeat("a", 126) + "\U0001F3A7" + "b", repeat("a", 126)},
        TooltipCase{"PairThatFits", repeat("a", 125) + "\U0001F3A7" + "b", repeat("a", 125) + "\U0001F3A7"},
        TooltipCase{"BrokenBytesBecomeReplacementCharacters",
                    "a\xff"
                    "b\xe2\x80"
                    "c\xed\xa0\x80",
                    "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD"}),
    [](const ::testing::TestParamInfo<TooltipCase>& info) { return info.param.name; });

// The icon receives the cut text while the applied menu keeps the full 200 characters. Updating
// again with the same long tooltip therefore compares equal and asks nothing.
TEST(Tray, LongTooltipIsCutWhenTheIconIsMadeAndWhenItChanges) {
  Fixture f;
  TrayMenu next = base_menu();
  next.tooltip = repeat("x", 200);
  update_tray(f.tray, next);
  EXPECT_EQ(f.icon().tooltip, repeat("x", 127));
  EXPECT_EQ(f.tray.applied.tooltip, repeat("x", 200));
}

struct MenuClicks : ::testing::Test {
  // App-bound clicks go into a channel this fixture reads. Events for the event loop are collected
  // in `ui`.
  MenuClicks() {
    auto channel = unbounded_channel<CoreEvent>();
    context.app_events = std::move(channel.sender);
    receiver = std::move(channel.receiver);
    context.ui_events = [this](UiEvent event) { ui.push_back(std::move(event)); };
  }
  // Takes at most one queued event and returns nothing when the queue is empty. `std::get` assumes
  // every event sent here is a menu click.
  std::optional<MenuId> clicked() {
    Recv<CoreEvent> got = receiver.try_receive();
    if (!got) return std::nullopt;
    return std::get<CoreEvent::MenuClicked>(got.item->kind).id;
  }

  MenuEventContext context;
  Receiver<CoreEvent> receiver;
  std::vector<UiEvent> ui;
};

TEST_F(MenuClicks, CommandsGoToTheApp) {
  // The two clicks come out in the order they were sent. "listen:4242" is read as a Listen id
  // carrying 4242.
  on_menu_event(context, "quit");
  on_menu_event(context, "listen:4242");
  EXPECT_EQ(clicked(), MenuId{MenuId::Quit{}});
  EXPECT_EQ(clicked(), MenuId{MenuId::Listen{4242}});
  EXPECT_EQ(clicked(), std::nullopt);
  EXPECT_THAT(ui, IsEmpty());
}

TEST_F(MenuClicks, WindowReloadGoesToTheEventLoop) {
  // The reload id is handled on the UI side only and sends nothing to the app.
  on_menu_event(context, "window-reload");
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UiEvent::ReloadPage>(ui[0].kind));
  EXPECT_EQ(clicked(), std::nullopt);
}

TEST_F(MenuClicks, AnIdThatIsNoCommandIsOnlyLogged) {
  testing::LogCapture logs;
  // "7" maps to no command, so it produces only one debug line and no events.
  on_menu_event(context, "7");
  EXPECT_EQ(clicked(), std::nullopt);
  EXPECT_THAT(ui, IsEmpty());
  EXPECT_THAT(logs.at(LogLevel::Debug), ElementsAre("a menu item without a command: 7"));
}

TEST_F(MenuClicks, AClickAfterTheAppEndedIsDroppedQuietly) {
  // With the receiver closed, the click cannot be delivered, and the test expects it to vanish
  // without any log line.
  receiver.close();
  testing::LogCapture logs;
  on_menu_event(context, "quit");
  EXPECT_THAT(logs.all(), IsEmpty());
}

}  // namespace
}  // namespace tarnix
