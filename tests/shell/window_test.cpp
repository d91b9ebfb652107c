// The main window's rules over a native window and web views that write down what they are asked to do.
#include "shell/window.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;

// HOME is the local origin itself and JOIN is its "join" path; APP is a remote address, so a load
// of either kind is easy to tell apart in the journal.
const std::string HOME = std::string(LOCAL_ORIGIN);
const std::string JOIN = std::string(LOCAL_ORIGIN) + "join";
const std::string APP = "https://app.velmora.test/";

// Every call, one line each, in order. A call whose line starts with `fail_on` fails instead.
struct Journal {
  std::vector<std::string> lines;
  // An empty value means no call fails.
  std::string fail_on;

  Status note(std::string line) {
    // rfind(prefix, 0) is a prefix test: with fail_on "main load", "main load x" fails but "rail
    // load x" does not. The line is recorded even when the call fails, so tests can still see that
    // it was attempted.
    const bool fails = !fail_on.empty() && line.rfind(fail_on, 0) == 0;
    lines.push_back(std::move(line));
    // The context is wrapped around the cause, so a logged failure ends in "cannot do it: the
    // desktop refused", which the log expectations match.
    if (fails) return Error("the desktop refused").context("cannot do it");
    return Ok{};
  }
  // The lines that start with `prefix`.
  std::vector<std::string> with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// Formats bounds as "x y width height"; a rail at the left edge of a 300-high window gives "0 0 64
// 300".
std::string bounds_text(const ViewBounds& b) {
  return fmt::format("{} {} {} {}", b.x, b.y, b.width, b.height);
}

// A web view that records each call as "<name> <operation> <arguments>" in the shared journal and
// returns the journal's verdict as its status.
struct FakeView : WebViewNative {
  FakeView(Journal& j, std::string n, const SharedPageStatus& s)
      : journal(j), name(std::move(n)), shared(s) {}
  Status load(std::string_view address) override {
    // What a page served now would show.
    status_at_load.push_back(shared.get());
    return journal.note(fmt::format("{} load {}", name, address));
  }
  Status reload() override { return journal.note(name + " reload"); }
  Status run_script(std::string_view script, PageScript purpose) override {
    // The purpose is recorded apart from the journal line, so tests can tell status scripts from
    // join-error scripts.
    purposes.push_back(purpose);
    return journal.note(fmt::format("{} run_script {}", name, script));
  }
  // One document per fake view: it is always the one that asked.
  Status run_reply_script(std::uint64_t, std::string_view script) override {
    return journal.note(fmt::format("{} run_script {}", name, script));
  }
  Status set_visible(bool visible) override {
    return journal.note(fmt::format("{} set_visible {}", name, visible));
  }
  Status place(const ViewBounds& bounds) override {
    return journal.note(fmt::format("{} place {}", name, bounds_text(bounds)));
  }
  Status take_focus() override { return journal.note(name + " take_focus"); }

  Journal& journal;
  std::string name;
  // This refers to the status object owned by the test, the same one the window writes through its
  // shared pointer.
  const SharedPageStatus& shared;
  std::vector<PageStatus> status_at_load;
  std::vector<PageScript> purposes;
};

// A native window whose views live in optionals, so tests can check whether each view was made at
// all. Making a view, showing, hiding and raising are all journaled.
struct FakeWindow : WindowNative {
  FakeWindow(Journal& j, const SharedPageStatus& s) : journal(j), shared(s) {}
  // The result stays null until the view is made.
  WebViewNative* main_view() override { return main ? &*main : nullptr; }
  WebViewNative* rail_view() override { return rail ? &*rail : nullptr; }
  WebViewNative& make_main_view() override {
    journal.note("main made");
    // emplace would silently replace an existing view; the journaled "main made" line is how
    // TheViewsAreMadeOnce notices a second make.
    main.emplace(journal, "main", shared);
    return *main;
  }
  WebViewNative& make_rail_view() override {
    journal.note("rail made");
    rail.emplace(journal, "rail", shared);
    return *rail;
  }
  Status set_title(std::string_view t) override {
    Status noted = journal.note(fmt::format("window set_title {}", t));
    // The title changes only on success, so after a failed set_title `title` still holds the old
    // text.
    if (noted) title = t;
    return noted;
  }
  void show() override {
    journal.note("window show");
    shown = true;
  }
  void hide() override {
    journal.note("window hide");
    shown = false;
  }
  bool visible() const override { return shown; }
  void unminimise() override { journal.note("window unminimise"); }
  void bring_to_front() override { journal.note("window bring_to_front"); }
  ViewBounds inner_size() const override { return inner; }

  Journal& journal;
  const SharedPageStatus& shared;
  std::optional<FakeView> main;
  std::optional<FakeView> rail;
  std::string title = std::string(WINDOW_TITLE);
  bool shown = false;
  // Starts at the default inner size, which the tests write as 1280 wide. Tests may overwrite it
  // before acting, as the narrow-window test does.
  ViewBounds inner{0, 0, WINDOW_INNER_WIDTH, WINDOW_INNER_HEIGHT};
};

// A default PageStatus, which these tests use as signed out, with no accounts and no app.
PageStatus signed_out() {
  return PageStatus{};
}

// By default there is one account, "ana", which is also the current one, and the app is APP.
PageStatus signed_in(std::vector<std::string> accounts = {"ana"},
                     std::optional<std::string> account = "ana") {
  PageStatus s;
  s.signed_in = true;
  s.account = std::move(account);
  s.accounts = std::move(accounts);
  s.app = APP;
  return s;
}

std::string status_script(const PageStatus& s) {
  return page_status_script(s);
}

// Builds a MainWindow over a FakeWindow that shares this fixture's journal and status. Links the
// window opens outside are collected in `opened`.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    // The fake reads the same SharedPageStatus that the window writes, through *shared.
    auto native = std::make_unique<FakeWindow>(journal, *shared);
    // This raw pointer stays valid for as long as `window` owns the native window.
    fake = native.get();
    window = std::make_unique<MainWindow>(std::move(native), shared,
                                          [this](const std::string& link) { opened.push_back(link); });
  }
  // Applies `s` and forgets what that did, for tests about what comes after.
  void start_with(const PageStatus& s) {
    window->apply_page_status(s);
    journal.lines.clear();
  }
  // Shows the window (which makes the web views it needs) and forgets what that did.
  void start_shown() {
    window->show();
    journal.lines.clear();
  }
  std::string place_line(std::string_view view, double x, double width) const {
    // Views fill the inner height from y 0; only the x offset and the width differ between
    // layouts.
    return fmt::format("{} place {}", view, bounds_text({x, 0, width, fake->inner.height}));
  }

  // Declared first, so it is built before the window and outlives it, catching everything the
  // window logs.
  LogCapture log;
  Journal journal;
  std::shared_ptr<SharedPageStatus> shared = std::make_shared<SharedPageStatus>();
  FakeWindow* fake = nullptr;
  std::vector<std::string> opened;
  // Declared last, so it is destroyed first, while the journal and status it refers to are still
  // alive.
  std::unique_ptr<MainWindow> window;
};

// The rail page is another path on the local origin.
const std::string RAIL = std::string(LOCAL_ORIGIN) + "rail";

TEST_F(MainWindowTest, StartsWithNothingKeptAndNothingDone) {
  EXPECT_FALSE(window->kept_status().has_value());
  EXPECT_FALSE(window->join_page_shown());
  EXPECT_THAT(journal.lines, IsEmpty());
}

// A window that was never shown makes no web view, whatever it is told: only its title follows the status.
TEST_F(MainWindowTest, NoWebViewIsMadeBeforeTheWindowShows) {
  // Each call below is one the window might get before it was ever shown; none of them may make a
  // view.
  window->apply_page_status(signed_out());
  window->apply_page_status(signed_in({"ana", "bo"}, "bo"));
  window->apply_page_status(signed_in({"ana", "bo", "cy"}, "bo"));
  window->send_page_reply(7, PageResult{PageResult::Ok{"tk-secret-123"}});
  window->tell_join_error("That is not a Velmora to add");
  window->reload();
  window->layout();
  window->hide();

  // The title names the current account only when there is more than one account. The third status
  // adds an account but keeps "bo", so the same title is set again.
  EXPECT_THAT(journal.lines, ElementsAre("window set_title Velmora", "window set_title Velmora \u00b7 bo",
                                         "window set_title Velmora \u00b7 bo", "window hide"));
  EXPECT_FALSE(fake->main.has_value());
  EXPECT_FALSE(fake->rail.has_value());
  // The shared status still follows every change, even though no page exists to read it.
  EXPECT_EQ(shared->get(), signed_in({"ana", "bo", "cy"}, "bo"));
  EXPECT_THAT(log.all(), IsEmpty());
}

// The first showing makes the main view on the home page of the status kept so far; the column is made
// only with two accounts, its page served with the status of that moment.
TEST_F(MainWindowTest, TheFirstShowMakesTheViewsTheStatusAsks) {
  struct Case {
    std::string name;
    std::optional<PageStatus> status;
    std::vector<std::string> made;  // the lines that make views and load their first pages
  };
  const std::vector<Case> cases = {
      {"no status yet", std::nullopt, {"main made", "main load " + HOME}},
      {"signed out", signed_out(), {"main made", "main load " + HOME}},
      {"one account", signed_in(), {"main made", "main load " + APP}},
      {"two accounts",
       signed_in({"ana", "bo"}),
       {"main made", "main load " + APP, "rail made", "rail load " + RAIL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own window, so the show below really is the first one.
    Journal j;
    auto shared_status = std::make_shared<SharedPageStatus>();
    auto native = std::make_unique<FakeWindow>(j, *shared_status);
    FakeWindow* w_fake = native.get();
    MainWindow w(std::move(native), shared_status, [](const std::string&) {});
    if (c.status) w.apply_page_status(*c.status);
    // Only the lines caused by the show are compared.
    j.lines.clear();

    w.show();

    std::vector<std::string> made;
    // Keeps only the lines that make views or load pages; showing, visibility and placement lines
    // are left out.
    for (const std::string& line : j.lines) {
      if (line.find(" made") != std::string::npos || line.find(" load ") != std::string::npos) {
        made.push_back(line);
      }
    }
    EXPECT_THAT(made, ElementsAreArray(c.made));
    ASSERT_TRUE(w_fake->main.has_value());
    // With no status applied, the shared status is still the default, so the main page sees an
    // empty PageStatus.
    EXPECT_EQ(w_fake->main->status_at_load.back(), c.status.value_or(PageStatus{}));
    // The rail exists only in the two-account case, where c.status holds a value.
    if (w_fake->rail) {
      EXPECT_EQ(w_fake->rail->status_at_load.back(), *c.status);
    }
    EXPECT_TRUE(w_fake->visible());
  }
}

TEST_F(MainWindowTest, TheJoinPageMakesTheMainViewStraightOnIt) {
  start_with(signed_in());

  // The join page shows the window without an earlier show(), and the main view is made straight
  // on JOIN with no home load first.
  window->open_join_page();

  EXPECT_THAT(journal.with("main made"), ElementsAre("main made"));
  EXPECT_THAT(journal.with("main load"), ElementsAre("main load " + JOIN));
  EXPECT_TRUE(window->join_page_shown());
  EXPECT_TRUE(fake->visible());
}

// Each view is made once: hiding and showing again, and the column's coming and going, keep the same ones.
TEST_F(MainWindowTest, TheViewsAreMadeOnce) {
  // The rail comes and goes: shown with two accounts, hidden with one, and wanted again with two.
  start_with(signed_in({"ana", "bo"}));
  window->show();
  window->hide();
  window->apply_page_status(signed_in({"ana"}));
  window->show();
  window->apply_page_status(signed_in({"ana", "bo"}));
  window->open_join_page();
  window->show();

  EXPECT_THAT(journal.with("main made"), ElementsAre("main made"));
  EXPECT_THAT(journal.with("rail made"), ElementsAre("rail made"));
  // The rail page is also loaded only once, when the rail is made.
  EXPECT_THAT(journal.with("rail load"), ElementsAre("rail load " + RAIL));
}

TEST_F(MainWindowTest, FirstStatusLoadsHomeEvenWhenItEqualsTheEmptyStatus) {
  start_shown();

  // signed_out() equals the default status the page saw at show time, yet as the first status kept
  // it still loads home, sets the title and lays out. Having no status kept is not the same as
  // keeping an empty one.
  window->apply_page_status(signed_out());

  EXPECT_THAT(journal.lines,
              ElementsAre("main load " + HOME, "window set_title Velmora", place_line("main", 0, 1280)));
  EXPECT_EQ(window->kept_status(), signed_out());
}

TEST_F(MainWindowTest, EqualStatusDoesNothing) {
  const PageStatus s = signed_in({"ana", "bo"}, "bo");
  // The status is kept first and the window is shown after it, so both views exist and already
  // reflect `s`.
  start_with(s);
  start_shown();
  ASSERT_EQ(fake->title, "Velmora \u00b7 bo");

  window->apply_page_status(s);

  EXPECT_THAT(journal.lines, IsEmpty());
  EXPECT_EQ(fake->title, "Velmora \u00b7 bo");
}

TEST_F(MainWindowTest, SharedStatusIsReplacedBeforeThePageLoads) {
  start_with(signed_out());
  start_shown();
  const PageStatus s = signed_in();

  window->apply_page_status(s);

  EXPECT_EQ(shared->get(), s);
  // Two snapshots: one from the load at show time and one from the reload. The reload's snapshot
  // already holds the new status.
  ASSERT_EQ(fake->main->status_at_load.size(), 2u);
  EXPECT_EQ(fake->main->status_at_load.back(), s);
}

TEST_F(MainWindowTest, HomePageAddress) {
  start_shown();
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<std::string> app;
    std::string address;
  };
  // APP is used only when signed in with a non-empty app; an empty app, a missing app or being
  // signed out all give HOME.
  const std::vector<Case> cases = {
      {"signed in with an app", true, APP, APP},
      {"signed in with an empty app", true, "", HOME},
      {"signed in without an app", true, std::nullopt, HOME},
      {"signed out with an app", false, APP, HOME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageStatus s;
    s.signed_in = c.signed_in;
    s.app = c.app;
    journal.lines.clear();
    // This is called directly with a status that is never kept, so only the address rule is
    // tested.
    window->load_home_page(s);
    EXPECT_THAT(journal.lines, ElementsAre("main load " + c.address));
  }
}

// Which views a changed status reaches, from a kept status, and whether the main view goes home. Both
// views exist here: the window was shown with two accounts first.
TEST_F(MainWindowTest, ReloadOnlyWhenSignInAccountOrAppChange) {
  start_with(signed_in({"ana", "bo"}));
  start_shown();
  ASSERT_TRUE(fake->rail.has_value());

  PageStatus pairing = signed_out();
  pairing.pairing = true;
  PageStatus code = pairing;
  code.code = "123-456";
  PageStatus more_accounts = signed_in();
  more_accounts.accounts.push_back("cy");
  PageStatus other_app = signed_in();
  other_app.app = "https://other.velmora.test/";
  // The current account becomes "bo" while only "ana" is listed, so just the current account
  // differs from signed_in().
  PageStatus other_account = signed_in({"ana"}, "bo");

  struct Case {
    std::string name;
    PageStatus from;
    PageStatus to;
    std::vector<std::string> views_told;  // "load ..." for a reload, else the views that ran the script
  };
  // While signed out, both views are told the new status by script. While signed in, the main view
  // only changes if it reloads. The rail is told in every case.
  const std::vector<Case> cases = {
      {"signed out, pairing starts", signed_out(), pairing, {"main", "rail"}},
      {"signed out, a code shows", pairing, code, {"main", "rail"}},
      {"signed in, only the accounts change", signed_in(), more_accounts, {"rail"}},
      {"signs in", signed_out(), signed_in(), {"load " + APP, "rail"}},
      {"signs out", signed_in(), signed_out(), {"load " + HOME, "rail"}},
      {"another account", signed_in(), other_account, {"load " + APP, "rail"}},
      {"another app", signed_in(), other_app, {"load " + other_app.app.value(), "rail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeping `from` resets the window before each case and clears the journal, so only the move
    // from `from` to `to` is seen.
    start_with(c.from);
    window->apply_page_status(c.to);

    std::vector<std::string> told;
    const std::string script = status_script(c.to);
    for (const std::string& line : journal.lines) {
      // A main-view load is shortened to "load <address>" by dropping its first five characters,
      // "main ".
      if (line == "main load " + c.to.app.value_or("") || line == "main load " + HOME) {
        told.push_back(line.substr(5));
      } else if (line == "main run_script " + script) {
        told.push_back("main");
      } else if (line == "rail run_script " + script) {
        told.push_back("rail");
      } else {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("load"))) << line;
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("run_script"))) << line;
      }
    }
    EXPECT_THAT(told, ElementsAreArray(c.views_told));
    EXPECT_EQ(window->kept_status(), c.to);
  }
  // Every script run by either view in these cases was a status script.
  for (const FakeView* view : {&*fake->main, &*fake->rail}) {
    for (PageScript purpose : view->purposes) EXPECT_EQ(purpose, PageScript::Status);
  }
}

TEST_F(MainWindowTest, Title) {
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    std::optional<std::string> account;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"two accounts and a current one", {"ana", "bo"}, "bo", "Velmora \u00b7 bo"},
      {"two accounts, none current", {"ana", "bo"}, std::nullopt, "Velmora"},
      {"one account", {"ana"}, "ana", "Velmora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is never shown here; only the title is checked.
    window->apply_page_status(signed_in(c.accounts, c.account));
    EXPECT_EQ(fake->title, c.title);
  }
}

TEST_F(MainWindowTest, TwoAccountsWithoutCurrentOneShowTheRailWhileVisible) {
  start_shown();

  // Two accounts with no current one still show the rail, but the title names no one.
  window->apply_page_status(signed_in({"ana", "bo"}, std::nullopt));

  // The rail is made, loaded, shown and then placed, in that order.
  EXPECT_THAT(journal.with("rail "), ElementsAre("rail made", "rail load " + RAIL, "rail set_visible true",
                                                 place_line("rail", 0, RAIL_WIDTH)));
  // The main view moves right by the rail's width and shrinks by the same amount.
  EXPECT_THAT(journal.with("main place"), ElementsAre(place_line("main", RAIL_WIDTH, 1280 - RAIL_WIDTH)));
  EXPECT_EQ(fake->title, "Velmora");
}

TEST_F(MainWindowTest, FromTwoAccountsToOneWhileVisibleHidesTheRail) {
  start_with(signed_in({"ana", "bo"}));
  window->show();
  ASSERT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible true"));
  journal.lines.clear();

  window->apply_page_status(signed_in({"ana"}));

  EXPECT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible false"));
  EXPECT_THAT(journal.with("main place"), ElementsAre(place_line("main", 0, 1280)));
  // The hidden rail is still placed at its usual spot.
  EXPECT_THAT(journal.with("rail place"), ElementsAre(place_line("rail", 0, RAIL_WIDTH)));
}

TEST_F(MainWindowTest, FromOneAccountToTwoWhileHiddenShowsTheRailAtTheNextShow) {
  start_with(signed_in({"ana"}));
  window->show();
  window->hide();
  journal.lines.clear();

  window->apply_page_status(signed_in({"ana", "bo"}));
  // No column yet: it is made when it shows.
  EXPECT_THAT(journal.with("rail "), IsEmpty());
  // Laid out for the rail already, so the window shows as it will look.
  EXPECT_THAT(journal.with("main place"), ElementsAre(place_line("main", RAIL_WIDTH, 1280 - RAIL_WIDTH)));
  journal.lines.clear();

  window->show();
  EXPECT_THAT(journal.with("rail made"), ElementsAre("rail made"));
  EXPECT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible true"));
}

TEST_F(MainWindowTest, FromOneAccountToTwoWithAColumnMadeBeforeKeepsItHiddenUntilTheNextShow) {
  start_with(signed_in({"ana", "bo"}));
  window->show();
  window->apply_page_status(signed_in({"ana"}));
  window->hide();
  journal.lines.clear();

  window->apply_page_status(signed_in({"ana", "bo"}));
  // The column was made earlier; while the window is hidden it is kept hidden, even though the
  // status now asks for it.
  EXPECT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible false"));
  EXPECT_THAT(journal.with("main place"), ElementsAre(place_line("main", RAIL_WIDTH, 1280 - RAIL_WIDTH)));
  journal.lines.clear();

  window->show();
  // It shows only together with the window.
  EXPECT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible true"));
}

TEST_F(MainWindowTest, RailIsLeftAloneWhileTheCountStaysOnOneSideOfTwo) {
  start_shown();
  // The window is shown first with no status, so this apply makes the rail; start_with then clears
  // the journal.
  start_with(signed_in({"ana", "bo"}));
  window->apply_page_status(signed_in({"ana", "bo", "cy"}));
  EXPECT_THAT(journal.with("rail set_visible"), IsEmpty());
  EXPECT_THAT(journal.with("main place"), IsEmpty());

  start_with(signed_in({"ana"}));
  // Zero accounts is still below two, so the rail stays hidden and the layout is left as it was.
  window->apply_page_status(signed_in({}, std::nullopt));
  EXPECT_THAT(journal.with("rail set_visible"), IsEmpty());
  EXPECT_THAT(journal.with("main place"), IsEmpty());
}

TEST_F(MainWindowTest, NarrowWindowGivesTheMainViewNoWidth) {
  fake->inner = {0, 0, 40, 300};
  start_with(signed_in({"ana", "bo"}));
  start_shown();

  window->layout();

  // The rail keeps its full width even when wider than the window. The main view's width, 40 - 64
  // = -24, becomes 0, and the rail is placed before the main view.
  EXPECT_THAT(journal.lines, ElementsAre("rail place 0 0 64 300", "main place 64 0 0 300"));
}

TEST_F(MainWindowTest, ShowDoesEveryStepInOrder) {
  start_with(signed_in({"ana", "bo"}));
  // open_join_page already showed the window on JOIN; show() then leaves the join page by loading
  // home first.
  window->open_join_page();
  journal.lines.clear();

  window->show();

  // The page loads before the window shows, and the focus is taken last, after every view is
  // placed.
  EXPECT_THAT(journal.lines,
              ElementsAre("main load " + APP, "window show", "main set_visible true", "rail set_visible true",
                          "window unminimise", "window bring_to_front", place_line("rail", 0, RAIL_WIDTH),
                          place_line("main", RAIL_WIDTH, 1280 - RAIL_WIDTH), "main take_focus"));
  EXPECT_FALSE(window->join_page_shown());
}

TEST_F(MainWindowTest, ShowWithoutStatusMakesNoRail) {
  window->show();
  EXPECT_THAT(journal.with("rail "), IsEmpty());
  EXPECT_THAT(journal.with("main load"), ElementsAre("main load " + HOME));
}

TEST_F(MainWindowTest, ShowWithOneAccountHidesAColumnMadeBefore) {
  // The rail was made and shown with two accounts; one account is kept while the window is hidden.
  start_with(signed_in({"ana", "bo"}));
  window->show();
  window->hide();
  window->apply_page_status(signed_in({"ana"}));
  journal.lines.clear();

  window->show();

  EXPECT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible false"));
}

TEST_F(MainWindowTest, JoinPageTwiceGoesHomeBetween) {
  start_with(signed_in());

  // The second open first goes back home to APP and then loads the join page again.
  window->open_join_page();
  window->open_join_page();

  EXPECT_THAT(journal.with("main load"),
              ElementsAre("main load " + JOIN, "main load " + APP, "main load " + JOIN));
  EXPECT_TRUE(window->join_page_shown());
  EXPECT_TRUE(fake->visible());
}

TEST_F(MainWindowTest, JoinPageTwiceWithoutStatusLoadsOnlyTheJoinPage) {
  window->open_join_page();
  window->open_join_page();

  // With no status kept there is no home page to go back to, so only JOIN is loaded each time.
  EXPECT_THAT(journal.with("main load"), ElementsAre("main load " + JOIN, "main load " + JOIN));
}

TEST_F(MainWindowTest, JoinPageCountsAsShownWhenItCouldNotLoad) {
  journal.fail_on = "main load";

  window->open_join_page();

  EXPECT_TRUE(window->join_page_shown());
  // The warning reads "the window could not open <address>: " followed by the error chain.
  EXPECT_THAT(log.at(LogLevel::Warn),
              ElementsAre("the window could not open " + JOIN + ": cannot do it: the desktop refused"));
}

TEST_F(MainWindowTest, CloseThenRaiseKeepsThePages) {
  start_with(signed_in({"ana", "bo"}));
  window->show();
  journal.lines.clear();

  window->hide();
  // The views are hidden before the window itself.
  EXPECT_THAT(journal.lines, ElementsAre("main set_visible false", "rail set_visible false", "window hide"));
  EXPECT_FALSE(fake->visible());
  journal.lines.clear();

  window->show();
  // Pages are not reloaded when the window is shown again.
  EXPECT_THAT(journal.with("main load"), IsEmpty());
  EXPECT_THAT(journal.with("rail set_visible"), ElementsAre("rail set_visible true"));
  EXPECT_TRUE(fake->visible());
}

TEST_F(MainWindowTest, CloseThenRaiseLeavesTheJoinPage) {
  start_with(signed_in());
  window->open_join_page();
  window->hide();
  journal.lines.clear();

  window->show();

  // Showing the window again after closing it on the join page loads home.
  EXPECT_THAT(journal.with("main load"), ElementsAre("main load " + APP));
  EXPECT_FALSE(window->join_page_shown());
}

TEST_F(MainWindowTest, ANewHomePageLeavesTheJoinPage) {
  start_with(signed_out());
  window->open_join_page();

  // A status that changes the home page leaves the join page.
  window->apply_page_status(signed_in());

  EXPECT_FALSE(window->join_page_shown());
}

TEST_F(MainWindowTest, Reload) {
  start_shown();
  window->reload();
  // Only the main view reloads, and nothing else is asked of the window.
  EXPECT_THAT(journal.lines, ElementsAre("main reload"));
}

TEST_F(MainWindowTest, ScriptsRunInTheMainViewOnly) {
  start_with(signed_in({"ana", "bo"}));
  start_shown();
  const PageResult ticket{PageResult::Ok{"tk-secret-123"}};

  // Both scripts go only to the main view, even with the rail present.
  window->tell_join_error("That is not a Velmora to add");
  window->send_page_reply(7, ticket);

  EXPECT_THAT(journal.lines,
              ElementsAre("main run_script " + join_error_script("That is not a Velmora to add"),
                          "main run_script " + page_reply_script(7, ticket)));
  // Only the join error counts as a purpose: the reply goes through run_reply_script, which
  // records none.
  EXPECT_THAT(fake->main->purposes, ElementsAre(PageScript::JoinError));
}

TEST_F(MainWindowTest, AFailedReplyIsLoggedWithoutItsTicket) {
  start_shown();
  // Only the reply's script fails; the window was shown before the failure was set.
  journal.fail_on = "main run_script";

  window->send_page_reply(7, PageResult{PageResult::Ok{"tk-secret-123"}});

  EXPECT_THAT(log.at(LogLevel::Warn),
              ElementsAre("the window's page could not be told: cannot do it: the desktop refused"));
  // The warning carries only the error chain, not the reply's content.
  EXPECT_FALSE(log.contains("tk-secret-123"));
}

TEST_F(MainWindowTest, OpenOutsideGoesHomeWhenAStatusIsKept) {
  // With no status kept, the link is handed out but the window is left as it is.
  window->open_outside_and_go_home("https://example.com/a");
  EXPECT_THAT(opened, ElementsAre("https://example.com/a"));
  EXPECT_THAT(journal.lines, IsEmpty());

  start_with(signed_in());
  window->open_join_page();
  journal.lines.clear();

  // With a status kept, opening a link outside also loads home and leaves the join page.
  window->open_outside_and_go_home("mailto:ana@example.com");

  EXPECT_THAT(opened, ElementsAre("https://example.com/a", "mailto:ana@example.com"));
  EXPECT_THAT(journal.lines, ElementsAre("main load " + APP));
  EXPECT_FALSE(window->join_page_shown());
}

// A page the main view shows although the status does not allow it (one brought back from the
// back/forward cache, which asks nothing first) gives way to the home page.
TEST_F(MainWindowTest, AShownPageTheStatusDoesNotAllowGivesWayToTheHomePage) {
  start_shown();
  struct Case {
    std::string name;
    PageStatus status;
    std::string address;
    std::vector<std::string> loads;
  };
  // Pages of the current app, the join page and a blank page are allowed while signed in; another
  // app's address, and the app once signed out, lead back home.
  const std::vector<Case> cases = {
      {"a page of the web app", signed_in(), APP + "meetings/42", {}},
      {"the join page", signed_in(), JOIN, {}},
      {"a blank page", signed_in(), "about:blank", {}},
      {"the former account's web app", signed_in(), "https://former.velmora.test/app/", {"main load " + APP}},
      {"the web app once signed out", signed_out(), APP, {"main load " + HOME}},
      {"the sign-in page once signed out", signed_out(), HOME, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case keeps its own status and clears the journal, so a load can only come from the
    // commit.
    start_with(c.status);

    window->main_page_committed(c.address);

    EXPECT_THAT(journal.lines, ElementsAreArray(c.loads));
  }
}

// A native operation that fails is logged at its level and the operation goes on to its last step.
TEST_F(MainWindowTest, AFailingStepIsLoggedAndTheRestGoesOn) {
  const std::string why = "cannot do it: the desktop refused";
  struct Case {
    std::string fail_on;
    std::function<void(MainWindow&)> act;
    LogLevel level;
    std::string said;
    std::string last_line;  // the operation's last call, which still happens
    // Runs before fail_on is set, so the setup itself never fails.
    std::function<void(MainWindow&)> before;
  };
  const auto show = [](MainWindow& w) { w.show(); };
  const auto hide = [](MainWindow& w) { w.hide(); };
  const auto apply = [](MainWindow& w) { w.apply_page_status(signed_in({"ana", "bo"})); };
  // Two accounts kept, the window not shown yet: no web view exists.
  const auto two_accounts = [](MainWindow& w) { w.apply_page_status(signed_in({"ana", "bo"})); };
  const auto shown = [](MainWindow& w) { w.show(); };
  const auto shown_with_two_accounts = [](MainWindow& w) {
    w.apply_page_status(signed_in({"ana", "bo"}));
    w.show();
  };
  // Two accounts are listed while signed out, so the sign-in that follows changes neither the
  // rail's visibility nor the layout, and the title is the last call.
  const auto shown_signed_out_with_two_accounts = [](MainWindow& w) {
    w.apply_page_status(signed_out());
    PageStatus s = signed_out();
    s.accounts = {"ana", "bo"};
    w.apply_page_status(s);
    w.show();
  };
  // This is the last line of an apply that shows the rail: the main view placed beside it.
  const std::string main_placed = place_line("main", RAIL_WIDTH, 1280 - RAIL_WIDTH);
  const std::vector<Case> cases = {
      {"main set_visible true", show, LogLevel::Debug, "the web view could not show: ", "main take_focus",
       two_accounts},
      {"rail set_visible", show, LogLevel::Debug, "the rail could not show: ", "main take_focus",
       two_accounts},
      {"rail place", show, LogLevel::Debug, "the rail could not be placed: ", "main take_focus",
       two_accounts},
      {"main place", show, LogLevel::Debug, "the web view could not be placed: ", "main take_focus",
       two_accounts},
      {"main take_focus", show, LogLevel::Debug, "the web view could not take the focus: ", "main take_focus",
       two_accounts},
      {"rail load", show, LogLevel::Warn, "the window could not open " + RAIL + ": ", "main take_focus",
       two_accounts},
      {"main set_visible false", hide, LogLevel::Debug, "the web view could not hide: ", "window hide",
       shown_with_two_accounts},
      {"rail set_visible false", hide, LogLevel::Debug, "the rail could not hide: ", "window hide",
       shown_with_two_accounts},
      {"main load", apply, LogLevel::Warn, "the window could not open " + APP + ": ", main_placed, shown},
      {"rail run_script", apply, LogLevel::Warn, "the window's page could not be told: ",
       "window set_title Velmora \u00b7 ana", shown_signed_out_with_two_accounts},
      {"window set_title", apply, LogLevel::Debug, "", main_placed, shown},
      {"rail set_visible", apply, LogLevel::Debug, "the rail could not show or hide: ", main_placed, shown},
      {"main reload", [](MainWindow& w) { w.reload(); }, LogLevel::Warn,
       "the window could not reload: ", "main reload", shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_on);
    Journal j;
    auto shared_status = std::make_shared<SharedPageStatus>();
    auto native = std::make_unique<FakeWindow>(j, *shared_status);
    MainWindow w(std::move(native), shared_status, [](const std::string&) {});
    // The setup runs against a fresh window that has its own journal and status.
    c.before(w);
    j.fail_on = c.fail_on;
    LogCapture capture;

    c.act(w);

    ASSERT_FALSE(j.lines.empty());
    // The last line shows the operation carried on past the failed step to its end.
    EXPECT_EQ(j.lines.back(), c.last_line);
    if (c.said.empty()) {
      // A failed title is not logged at all.
      EXPECT_THAT(capture.all(), IsEmpty());
    } else {
      EXPECT_THAT(capture.at(c.level), ElementsAre(c.said + why));
      // Every line is logged under the window's target.
      for (const testing::LogLine& line : capture.all()) EXPECT_EQ(line.target, LOG_WINDOW);
    }
  }
}

}  // namespace
}  // namespace tarnix
