/*
 * Tests build_menu, which turns a CoreState and the current time into the tray's tooltip, icon
 * state and item tree. It also tests the comparisons that tell whether a rebuilt menu differs.
 * dump and dump_items flatten a menu into text, one line per item, so most tests compare a whole
 * menu against one string. with_account, signed_in and listening build the states. The cases cover
 * a menu with no account, before and during pairing, signed in while idle or listening, the status
 * line and icon, elapsed-time and capture lines, the project cap, and which changes count as a
 * model change.
 */
#include "core/tray_menu.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/overload.hpp"
#include "core/state.hpp"

namespace tarnix {
namespace {

// One line per item, children indented: "---", "text: …", "cmd id: …", "[x] id: …", "sub: …";
// " (off)" marks a disabled item.
void dump_items(const std::vector<MenuItem>& items, const std::string& indent, std::string& out) {
  for (const MenuItem& item : items) {
    out += indent;
    // Overload gives each variant alternative its own lambda; a kind with no matching lambda would
    // not compile.
    std::visit(Overload{
                   [&](const MenuItem::Separator&) { out += "---\n"; },
                   [&](const MenuItem::Text& t) { out += "text: " + t.label + "\n"; },
                   [&](const MenuItem::Command& c) {
                     out +=
                         "cmd " + menu_id_to_text(c.id) + (c.enabled ? "" : " (off)") + ": " + c.label + "\n";
                   },
                   [&](const MenuItem::Check& c) {
                     out += std::string(c.checked ? "[x] " : "[ ] ") + menu_id_to_text(c.id) +
                            (c.enabled ? "" : " (off)") + ": " + c.label + "\n";
                   },
                   [&](const MenuItem::Submenu& s) {
                     out += std::string("sub") + (s.enabled ? "" : " (off)") + ": " + s.label + "\n";
                     // Children get two more spaces of indent, so nesting shows as indentation.
                     dump_items(s.items, indent + "  ", out);
                   },
               },
               item.kind);
  }
}

std::string dump(const TrayMenu& menu) {
  // icon_state is printed as a number so that tests can compare it inside the same string.
  std::string out = "tooltip: " + menu.tooltip + " | icon " + std::to_string(menu.icon_state) + "\n";
  dump_items(menu.items, "", out);
  return out;
}

// A fixed time in milliseconds; tests set started_at as offsets from it.
constexpr std::uint64_t NOW = 1'700'000'000'000;

DetectedCall call(std::string app, std::uint32_t pid) {
  return {std::move(app), app + ".exe", std::nullopt, pid};
}

// Two accounts with the first chosen but no token, so the menu is the not-signed-in one.
CoreState with_account() {
  CoreState s;
  s.account = "acme";
  s.account_names = {"acme", "beta"};
  s.language = "en";
  return s;
}

// Adds a token, a Ready connection, a user, two projects with p2 chosen, two microphones and
// screen capture.
CoreState signed_in() {
  CoreState s = with_account();
  s.token = "secret";
  s.connection = ConnectionStatus::Ready;
  s.user = User{"u1", "Ada"};
  s.projects = {{"p1", "Sales"}, {"p2", "Research"}};
  s.project_id = "p2";
  s.microphones = {"USB Mic", "Built-in"};
  s.capture_screen = true;
  return s;
}

// Every listening state here uses project p2 and session 1, with capturing left at its default.
Listening listening(std::string app, std::optional<DetectedCall> c, std::uint64_t started_at) {
  Listening l;
  l.app = std::move(app);
  l.call = std::move(c);
  l.started_at = started_at;
  l.project_id = "p2";
  l.session = 1;
  return l;
}

// Without a chosen account, the menu ignores everything else, even an ongoing listening.
TEST(TrayMenu, WithoutAnAccountTheMenuIsFixed) {
  const std::string expected =
      "tooltip: Velmora: not connected | icon 0\n"
      "text: Not connected to a Velmora\n"
      "---\n"
      "cmd account-add: Connect to a Velmora…\n"
      "cmd quit: Quit\n";
  EXPECT_EQ(dump(build_menu(CoreState{}, NOW)), expected);
  CoreState busy = signed_in();
  busy.account.reset();
  busy.listening = listening("zoom", call("zoom", 4), NOW);
  EXPECT_EQ(dump(build_menu(busy, NOW)), expected);
}

// With an account but no token, the menu offers pairing and the account submenu.
TEST(TrayMenu, NotSignedIn) {
  CoreState s = with_account();
  EXPECT_EQ(dump(build_menu(s, NOW)),
            "tooltip: Velmora: Not connected to Velmora | icon 0\n"
            "text: Not connected to Velmora\n"
            "---\n"
            "cmd pair: Connect to Velmora…\n"
            "sub: Account: acme\n"
            "  [x] account:acme: acme\n"
            "  [ ] account:beta: beta\n"
            "  ---\n"
            "  cmd account-add: Add another account…\n"
            "cmd quit: Quit\n");
  // An offered update inserts its command, then a separator, after the status block.
  s.offered_update = OfferedUpdate{"0.4.0", "https://example.org/get"};
  EXPECT_EQ(dump(build_menu(s, NOW)),
            "tooltip: Velmora: Not connected to Velmora | icon 0\n"
            "text: Not connected to Velmora\n"
            "---\n"
            "cmd update: Download Velmora 0.4.0…\n"
            "---\n"
            "cmd pair: Connect to Velmora…\n"
            "sub: Account: acme\n"
            "  [x] account:acme: acme\n"
            "  [ ] account:beta: beta\n"
            "  ---\n"
            "  cmd account-add: Add another account…\n"
            "cmd quit: Quit\n");
}

// While a code is being fetched, the approval-page command is disabled.
TEST(TrayMenu, Pairing) {
  CoreState s = with_account();
  s.pairing = {PairingState::Asking{}};
  EXPECT_EQ(dump(build_menu(s, NOW)),
            "tooltip: Velmora: Getting a code from Velmora… | icon 0\n"
            "text: Getting a code from Velmora…\n"
            "cmd pair-page (off): Open the approval page\n"
            "cmd cancel: Cancel\n"
            "---\n"
            "cmd quit: Quit\n");
  // Once a code is held, the command is enabled and the code appears in the status line and
  // tooltip.
  s.pairing = {PairingState::Code{"K7Q-2XM", NOW + 60'000}};
  EXPECT_EQ(dump(build_menu(s, NOW)),
            "tooltip: Velmora: Waiting for approval in the browser: K7Q-2XM | icon 0\n"
            "text: Waiting for approval in the browser: K7Q-2XM\n"
            "cmd pair-page: Open the approval page\n"
            "cmd cancel: Cancel\n"
            "---\n"
            "cmd quit: Quit\n");
}

// Call commands use the pid as their id; the pid 20 call is listed before the pid 10 call, and the
// status names it, with icon 2. "PT-br" selects the pt entry. A chosen microphone missing from the
// list is appended, checked and marked not connected. The sign-out label names the user.
TEST(TrayMenu, SignedInAndIdle) {
  CoreState s = signed_in();
  s.calls = {call("browser", 10), call("zoom", 20)};
  s.language = "PT-br";
  s.microphone = "Headset";
  s.auto_listen = true;
  EXPECT_EQ(dump(build_menu(s, NOW)),
            "tooltip: Velmora: Zoom call detected | icon 2\n"
            "text: Zoom call detected\n"
            "---\n"
            "cmd listen:20: Listen to this call (Zoom)\n"
            "cmd listen:10: Listen to this call (Browser)\n"
            "cmd listen-system: Listen without a call app (whole computer)\n"
            "---\n"
            "sub: Project: Research\n"
            "  [ ] project:p1: Sales\n"
            "  [x] project:p2: Research\n"
            "sub: Language: Português\n"
            "  [ ] lang:es: Español\n"
            "  [ ] lang:en: English\n"
            "  [x] lang:pt: Português\n"
            "sub: Microphone: Headset\n"
            "  [ ] mic-default: System default\n"
            "  [ ] mic:USB Mic: USB Mic\n"
            "  [ ] mic:Built-in: Built-in\n"
            "  [x] mic:Headset: Headset (not connected)\n"
            "[x] screen: Capture the call's screen\n"
            "[x] auto: Start listening when a call is detected\n"
            "---\n"
            "cmd open: Open Velmora\n"
            "sub: Account: acme\n"
            "  [x] account:acme: acme\n"
            "  [ ] account:beta: beta\n"
            "  ---\n"
            "  cmd account-add: Add another account…\n"
            "cmd sign-out: Signed in as Ada: Disconnect\n"
            "cmd quit: Quit\n");
}

// While listening, one stop command replaces the call commands, and the status shows 1:05 for
// 65'000 ms. An unknown language code fr becomes the label and checks nothing. No chosen
// microphone checks System default, and with no user the sign-out label is generic.
TEST(TrayMenu, SignedInAndListening) {
  CoreState s = signed_in();
  s.calls = {call("teams", 7)};
  s.listening = listening("teams", call("teams", 7), NOW - 65'000);
  s.listening->capturing = {true, true, true};
  s.offered_update = OfferedUpdate{"0.4.0", "https://example.org/get"};
  s.language = "fr";
  s.user.reset();
  EXPECT_EQ(dump(build_menu(s, NOW)),
            "tooltip: Velmora: Listening to Microsoft Teams: 1:05 | icon 3\n"
            "text: Listening to Microsoft Teams: 1:05\n"
            "text: Capturing your microphone, the call's audio and the call's window\n"
            "---\n"
            "cmd update: Download Velmora 0.4.0…\n"
            "---\n"
            "cmd stop: Stop listening\n"
            "---\n"
            "sub: Project: Research\n"
            "  [ ] project:p1: Sales\n"
            "  [x] project:p2: Research\n"
            "sub: Language: fr\n"
            "  [ ] lang:es: Español\n"
            "  [ ] lang:en: English\n"
            "  [ ] lang:pt: Português\n"
            "sub: Microphone: System default\n"
            "  [x] mic-default: System default\n"
            "  [ ] mic:USB Mic: USB Mic\n"
            "  [ ] mic:Built-in: Built-in\n"
            "[x] screen: Capture the call's screen\n"
            "[ ] auto: Start listening when a call is detected\n"
            "---\n"
            "cmd open: Open Velmora\n"
            "sub: Account: acme\n"
            "  [x] account:acme: acme\n"
            "  [ ] account:beta: beta\n"
            "  ---\n"
            "  cmd account-add: Add another account…\n"
            "cmd sign-out: Disconnect this computer from Velmora\n"
            "cmd quit: Quit\n");
}

// Each case changes a signed-in state and checks the first text line, the tooltip (the prefix plus
// that line) and the icon: 0 offline or connecting, 1 ready, 2 call detected, 3 listening.
TEST(TrayMenu, StatusLineAndIcon) {
  struct Case {
    const char* name;
    void (*change)(CoreState&);
    const char* line;
    int icon;
  };
  const Case cases[] = {
      {"offline", [](CoreState& s) { s.connection = ConnectionStatus::Closed; },
       "Offline: reconnecting to Velmora…", 0},
      {"connecting", [](CoreState& s) { s.connection = ConnectionStatus::Open; }, "Connecting to Velmora…",
       0},
      {"ready", [](CoreState&) {}, "Ready", 1},
      {"browser calls only",
       [](CoreState& s) {
         s.calls = {call("browser", 1), call("browser", 2)};
       },
       "Browser call detected", 2},
      {"listening offline",
       [](CoreState& s) {
         // Listening while the connection is only Open appends the offline note.
         s.listening = listening("zoom", call("zoom", 3), NOW);
         s.connection = ConnectionStatus::Open;
       },
       "Listening to Zoom: 0:00 (offline, reconnecting)", 3},
      {"transcription failing",
       [](CoreState& s) {
         // A meeting with an external call whose transcription fails appends a note; a working one
         // or a meeting without an external call appends none.
         s.listening = listening("zoom", std::nullopt, NOW);
         Meeting m;
         m.external = ExternalCall{};
         m.external->transcribing.ok = false;
         s.listening->meeting = m;
       },
       "Listening to Zoom: 0:00 (transcription is not working)", 3},
      {"transcription fine",
       [](CoreState& s) {
         s.listening = listening("system", std::nullopt, NOW);
         Meeting m;
         m.external = ExternalCall{};
         m.external->transcribing.ok = true;
         s.listening->meeting = m;
       },
       "Listening to this computer: 0:00", 3},
      {"meeting without external call",
       [](CoreState& s) {
         s.listening = listening("meet", std::nullopt, NOW);
         s.listening->meeting = Meeting{};
       },
       "Listening to Google Meet: 0:00", 3},
  };
  for (const Case& c : cases) {
    CoreState s = signed_in();
    c.change(s);
    const TrayMenu menu = build_menu(s, NOW);
    ASSERT_FALSE(menu_text_lines(menu).empty()) << c.name;
    EXPECT_EQ(menu_text_lines(menu)[0], c.line) << c.name;
    EXPECT_EQ(menu.tooltip, std::string("Velmora: ") + c.line) << c.name;
    EXPECT_EQ(menu.icon_state, c.icon) << c.name;
  }
}

// Elapsed time is whole seconds rounded down: m:ss below an hour and h:mm:ss from an hour on, with
// hours unbounded. 59'999 ms gives 0:59, 3'600'000 gives 1:00:00, and a start in the future gives
// 0:00.
TEST(TrayMenu, ElapsedTime) {
  struct Case {
    std::uint64_t started_at;
    const char* elapsed;
  };
  const Case cases[] = {
      {NOW + 5'000, "0:00"},        {NOW - 999, "0:00"},
      {NOW - 59'999, "0:59"},       {NOW - 3'599'999, "59:59"},
      {NOW - 3'600'000, "1:00:00"}, {NOW - (25ull * 3600 + 3 * 60 + 7) * 1000, "25:03:07"},
  };
  for (const Case& c : cases) {
    CoreState s = signed_in();
    s.listening = listening("zoom", call("zoom", 3), c.started_at);
    EXPECT_EQ(menu_text_lines(build_menu(s, NOW))[0], std::string("Listening to Zoom: ") + c.elapsed);
  }
}

// The second text line lists captured sources as microphone, audio, window, joined with commas and
// a final "and"; none captured gives Starting…. For the system app, the audio is named the
// computer's audio.
TEST(TrayMenu, CaptureLine) {
  struct Case {
    const char* app;
    Capturing capturing;
    const char* line;
  };
  const Case cases[] = {
      {"zoom", {false, false, false}, "Starting…"},
      {"zoom", {true, false, false}, "Capturing your microphone"},
      {"zoom", {false, true, true}, "Capturing the call's audio and the call's window"},
      {"system", {true, true, false}, "Capturing your microphone and the computer's audio"},
      {"zoom", {true, true, true}, "Capturing your microphone, the call's audio and the call's window"},
  };
  for (const Case& c : cases) {
    CoreState s = signed_in();
    s.listening = listening(c.app, std::nullopt, NOW);
    s.listening->capturing = c.capturing;
    EXPECT_EQ(menu_text_lines(build_menu(s, NOW))[1], c.line);
  }
}

// With no projects, both listen commands and the project submenu are disabled. With no call
// detected, the call command is a disabled listen:0 item with a plain label.
TEST(TrayMenu, ListeningNeedsAProject) {
  CoreState s = signed_in();
  s.projects.clear();
  s.project_id.reset();
  std::string out;
  dump_items(build_menu(s, NOW).items, "", out);
  EXPECT_NE(out.find("cmd listen:0 (off): Listen to this call\n"
                     "cmd listen-system (off): Listen without a call app (whole computer)\n"
                     "---\n"
                     "sub (off): Project\n"
                     "sub: Language"),
            std::string::npos)
      << out;

  // A chosen project id missing from the list enables listening to the whole computer and is shown
  // raw in the still-disabled submenu's label.
  s.project_id = "p9";
  out.clear();
  dump_items(build_menu(s, NOW).items, "", out);
  EXPECT_NE(out.find("cmd listen:0 (off): Listen to this call\n"
                     "cmd listen-system: Listen without a call app (whole computer)\n"
                     "---\n"
                     "sub (off): Project: p9\n"
                     "sub: Language"),
            std::string::npos)
      << out;
}

TEST(TrayMenu, AServersLongListOfProjectsIsCut) {
  // As many projects as fit in one message would make a menu too large to build: the first ones are
  // listed, and the chosen one takes the last place when it stands further down.
  CoreState s = signed_in();
  s.projects.clear();
  for (int i = 0; i < 100000; ++i)
    s.projects.push_back({"p" + std::to_string(i), "Project " + std::to_string(i)});
  auto projects = [&] {
    for (const MenuItem& item : build_menu(s, NOW).items) {
      if (auto* sub = std::get_if<MenuItem::Submenu>(&item.kind); sub && sub->label.starts_with("Project")) {
        return sub->items;
      }
    }
    return std::vector<MenuItem>{};
  };
  auto id_at = [](const std::vector<MenuItem>& items, std::size_t i) {
    return menu_id_to_text(std::get<MenuItem::Check>(items[i].kind).id);
  };
  // Index TRAY_PROJECTS_MAX - 2 holding p98 makes the cap 100. p5 and p99 lie within the first
  // hundred, so the list ends at p99; p70000 lies beyond and takes the last place instead.
  for (const char* chosen : {"p5", "p99", "p70000"}) {
    s.project_id = chosen;
    const std::vector<MenuItem> items = projects();
    ASSERT_EQ(items.size(), TRAY_PROJECTS_MAX) << chosen;
    EXPECT_EQ(id_at(items, 0), "project:p0");
    EXPECT_EQ(id_at(items, TRAY_PROJECTS_MAX - 2), "project:p98");
    EXPECT_EQ(id_at(items, TRAY_PROJECTS_MAX - 1),
              std::string(chosen) == "p70000" ? "project:p70000" : "project:p99");
  }
  s.projects.resize(TRAY_PROJECTS_MAX);  // a list that fits is listed whole
  s.project_id = "p0";
  EXPECT_EQ(projects().size(), TRAY_PROJECTS_MAX);
}

TEST(TrayMenu, Comparisons) {
  CoreState s = signed_in();
  s.listening = listening("zoom", call("zoom", 3), NOW);
  const TrayMenu base = build_menu(s, NOW);
  // One second later, only the elapsed time in the first text line changes.
  const TrayMenu later = build_menu(s, NOW + 1000);  // only the status line differs
  // Model equality ignores text labels, so a clock tick is no model change, while menu_item_eq on
  // that text item sees the new label.
  EXPECT_TRUE(menu_model_eq(base, later));
  EXPECT_FALSE(menu_item_eq(base.items[0], later.items[0]));
  EXPECT_TRUE(menu_item_eq(base.items[1], later.items[1]));
  ASSERT_EQ(menu_text_lines(later).size(), 2u);
  EXPECT_EQ(menu_text_lines(later)[0], "Listening to Zoom: 0:01");
  // The returned line points at the label's own characters rather than at a copy.
  EXPECT_EQ(menu_text_lines(later)[0].data(), std::get<MenuItem::Text>(later.items[0].kind).label.data());

  const auto differs = [&](void (*change)(CoreState&)) {
    CoreState t = s;
    change(t);
    return !menu_model_eq(base, build_menu(t, NOW));
  };
  EXPECT_TRUE(differs([](CoreState& t) { t.capture_screen = false; }));            // a check mark
  EXPECT_TRUE(differs([](CoreState& t) { t.account_names.push_back("gamma"); }));  // a submenu's child
  EXPECT_TRUE(differs([](CoreState& t) { t.language = "es"; }));                   // a submenu's label
  EXPECT_TRUE(differs([](CoreState& t) { t.user = User{"u1", "Grace"}; }));        // a command's label
  EXPECT_TRUE(differs([](CoreState& t) { t.offered_update = OfferedUpdate{"1", "u"}; }));
  // Capture flags change only the second text line, which model equality ignores.
  EXPECT_FALSE(differs([](CoreState& t) { t.listening->capturing.mic = true; }));  // a text line only

  CoreState idle = signed_in();
  const TrayMenu no_calls = build_menu(idle, NOW);
  idle.calls = {call("zoom", 5)};
  // A new call adds a command, which is a structural change.
  EXPECT_FALSE(menu_model_eq(no_calls, build_menu(idle, NOW)));  // a call item came
  idle.projects.clear();
  idle.project_id.reset();
  // Without projects, the listen commands and the project submenu are disabled, so the item lists
  // differ.
  EXPECT_FALSE(menu_items_eq(build_menu(idle, NOW).items, build_menu(signed_in(), NOW).items));

  // Items differ by id or by kind even with equal labels; a separator equals a separator.
  const MenuItem a{MenuItem::Command{true, MenuId{MenuId::Listen{1}}, "x"}};
  const MenuItem b{MenuItem::Command{true, MenuId{MenuId::Listen{2}}, "x"}};
  const MenuItem c{MenuItem::Check{false, true, MenuId{MenuId::Listen{1}}, "x"}};
  EXPECT_FALSE(menu_item_eq(a, b));
  EXPECT_FALSE(menu_item_eq(a, c));
  EXPECT_TRUE(menu_item_eq(MenuItem{MenuItem::Separator{}}, MenuItem{MenuItem::Separator{}}));
  // Inside menu_items_eq, text items with different labels are equal, but a different kind or a
  // different length is not.
  EXPECT_TRUE(menu_items_eq({MenuItem{MenuItem::Text{"a"}}}, {MenuItem{MenuItem::Text{"b"}}}));
  EXPECT_FALSE(menu_items_eq({MenuItem{MenuItem::Text{"a"}}}, {MenuItem{MenuItem::Separator{}}}));
  EXPECT_FALSE(menu_items_eq({}, {MenuItem{MenuItem::Separator{}}}));
}

}  // namespace
}  // namespace tarnix
