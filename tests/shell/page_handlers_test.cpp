// The web views' handlers over fake services: local pages, page messages, navigation and downloads.
#include "shell/page_handlers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/local_pages.hpp"
#include "core/menu_id.hpp"
#include "core/overload.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

constexpr const char* WEB_APP = "https://acme.example.org/app/";

// Appends the path to LOCAL_ORIGIN with nothing between, so paths are written without a leading
// slash: local("") is the origin itself and local("rail") the rail page.
std::string local(std::string_view path) {
  return std::string(LOCAL_ORIGIN) + std::string(path);
}

// A readable form of what reached the app.
std::string describe(const CoreEvent& event) {
  // Every kind besides MenuClicked and TicketRequested reads "other", so the tests tell apart only
  // menu clicks and ticket requests.
  return std::visit(Overload{
                        [](const CoreEvent::MenuClicked& m) { return "menu " + menu_id_to_text(m.id); },
                        [](const CoreEvent::TicketRequested& t) { return "ticket " + std::to_string(t.id); },
                        [](const auto&) { return std::string("other"); },
                    },
                    event.kind);
}

// Fake services: what the handlers opened, showed and sent, on a clock moved by hand.
struct Fakes {
  std::shared_ptr<SharedPageStatus> status = std::make_shared<SharedPageStatus>();
  Channel<CoreEvent> app = unbounded_channel<CoreEvent>();
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notified;
  // The clock moves only when a test assigns it; the now service reads it through this at each
  // call, so a change shows in handlers made earlier.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + 1000s;

  // Signed out leaves a default PageStatus with no web app address, which turns the web app's
  // origin into a third origin in the message and navigation tests.
  explicit Fakes(bool signed_in = true) {
    PageStatus s;
    if (signed_in) {
      s.signed_in = true;
      s.app = WEB_APP;
    }
    status->set(s);
  }

  // Each call builds new services over the same status, channel and vectors; the lambdas capture
  // this, so the Fakes must outlive any handler given them.
  PageServices services() {
    return PageServices{
        status,
        app.sender,
        [this](const std::string& link) { opened.push_back(link); },
        [this](std::string title, std::string body) {
          notified.emplace_back(std::move(title), std::move(body));
        },
        [this] { return clock; },
    };
  }

  // Drains without waiting until the queue is empty, so a second call returns only events sent
  // since the first.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto got = app.receiver.try_receive()) out.push_back(describe(*got.item));
    return out;
  }
};

// ---- Local pages ----

TEST(ServePage, EveryPathGetsItsPageWithTheCurrentStatus) {
  // The three pages differ, so serving the right one is visible.
  const PageStatus empty;
  // If two pages were alike, serving the wrong one could pass unnoticed.
  ASSERT_NE(page_html("/rail", empty), page_html("/", empty));
  ASSERT_NE(page_html("/join", empty), page_html("/", empty));

  // Trailing slashes, queries and fragments are dropped before the path is matched; any other
  // path, and any address not below the local origin, gets the main page rather than an error.
  const struct {
    std::string address;
    std::string page;
  } cases[] = {
      {local("rail/"), "/rail"},
      {local("rail//"), "/rail"},
      {local("rail"), "/rail"},
      {local("rail/?x=1#top"), "/rail"},
      {local("join?x=1"), "/join"},
      {local("join#name"), "/join"},
      {local(""), "/"},
      {"velmora://localhost", "/"},
      {"velmora://localhost?rail", "/"},
      {"", "/"},
      {local("elsewhere/rail"), "/"},
      {local("favicon.ico"), "/"},
  };
  SharedPageStatus shared;
  PageStatus status;
  status.signed_in = true;
  status.account = "ana@acme.example.org";
  status.accounts = {"ana@acme.example.org", "bo@other.example"};
  shared.set(status);
  // Every address, known or not, answers 200 with HTML built from the status set just before.
  for (const auto& c : cases) {
    const LocalPageResponse response = serve_page(shared, c.address);
    EXPECT_EQ(response.status, 200) << c.address;
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8") << c.address;
    EXPECT_EQ(response.body, page_html(c.page, status)) << c.address;
  }
}

// serve_page reads the shared status at each call, so a page served after set shows the new
// pairing code.
TEST(ServePage, APageServedAfterAStatusChangeCarriesTheNewStatus) {
  SharedPageStatus shared;
  const std::string before = serve_page(shared, local("")).body;
  PageStatus status;
  status.pairing = true;
  status.code = "482913";
  shared.set(status);
  const std::string after = serve_page(shared, local("")).body;
  EXPECT_NE(after, before);
  EXPECT_EQ(after, page_html("/", status));
}

TEST(CurrentWebAddress, EmptyWhenNoneIsKnown) {
  SharedPageStatus shared;
  EXPECT_EQ(current_web_address(shared), "");
  PageStatus status;
  status.app = WEB_APP;
  shared.set(status);
  EXPECT_EQ(current_web_address(shared), WEB_APP);
}

// ---- Page messages ----

struct MessageCase {
  const char* what;
  bool signed_in;
  std::string source;
  std::string body;
  // "refused", "menu ...", "ticket N", "notify", "open URL"
  std::string outcome;
};

TEST(PageMessages, EachOriginMayMakeOnlyItsOwnRequests) {
  const std::string app_page = "https://acme.example.org/app/meetings?id=4";
  const std::string sign_in = local("");
  const std::string third = "https://elsewhere.example/";
  // The web app's origin may ask tickets, notices, links and the pair page; the sign-in page may
  // pair and cancel; the join page may join; the rail notifies and handles accounts. The web app's
  // origin is compared without regard to case or the default port 443, and when signed out it is a
  // third origin. The join name is passed on untrimmed.
  const MessageCase cases[] = {
      {"ticket from the web app", true, app_page, R"({"t":"ticket","id":7})", "ticket 7"},
      {"ticket from the sign-in page", true, sign_in, R"({"t":"ticket","id":7})", "refused"},
      {"ticket from a third origin", true, third, R"({"t":"ticket","id":7})", "refused"},
      {"notify from the web app", true, app_page, R"({"t":"notify","title":"a","body":"b"})", "notify"},
      {"notify from the rail", true, local("rail"), R"({"t":"notify","title":"a","body":"b"})", "notify"},
      {"notify from a third origin", true, third, R"({"t":"notify","title":"a","body":"b"})", "refused"},
      {"open from the web app", true, app_page, R"({"t":"open","url":"https://docs.example/"})",
       "open https://docs.example/"},
      {"open from a third origin", true, third, R"({"t":"open","url":"https://docs.example/"})", "refused"},
      {"pair from the sign-in page", true, sign_in, R"({"t":"pair"})", "menu pair"},
      {"pair_page from the web app", true, app_page, R"({"t":"pair_page"})", "menu pair-page"},
      {"cancel_pairing from the sign-in page", true, sign_in, R"({"t":"cancel_pairing"})", "menu cancel"},
      {"join from the join page", true, local("join"), R"({"t":"join","name":" Acme "})", "menu join: Acme "},
      {"join from the web app", true, app_page, R"({"t":"join","name":"acme"})", "refused"},
      {"account from the rail", true, local("rail"), R"({"t":"account","name":"bo@other"})",
       "menu account:bo@other"},
      {"account from the web app", true, app_page, R"({"t":"account","name":"bo@other"})", "refused"},
      {"add_account from the rail", true, local("rail"), R"({"t":"add_account"})", "menu account-add"},
      {"add_account from a third origin", true, third, R"({"t":"add_account"})", "refused"},
      {"web app origin in capitals", true, "HTTPS://ACME.EXAMPLE.ORG:443/x", R"({"t":"ticket","id":1})",
       "ticket 1"},
      {"a page without an origin", true, "about:blank", R"({"t":"pair"})", "refused"},
      {"signed out: the web app is a third origin", false, app_page, R"({"t":"pair"})", "refused"},
      {"signed out: the web app asks a ticket", false, app_page, R"({"t":"ticket","id":3})", "refused"},
      {"signed out: the sign-in page still pairs", false, sign_in, R"({"t":"pair"})", "menu pair"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    Fakes fakes(c.signed_in);
    PageMessageHandler handler(fakes.services());
    handler.on_page_message(c.source, c.body);

    // Events come first, then one "notify" per notice, then each opened link, so a single expected
    // element also proves that nothing else happened.
    std::vector<std::string> outcome = fakes.events();
    outcome.insert(outcome.end(), fakes.notified.size(), "notify");
    for (const auto& link : fakes.opened) outcome.push_back("open " + link);
    // A refusal has no effect and one warning naming the page's address; an accepted request logs
    // nothing that said() keeps, since said() leaves out debug lines.
    if (c.outcome == "refused") {
      EXPECT_THAT(outcome, IsEmpty());
      EXPECT_THAT(logs.said(),
                  ElementsAre("WARN ignored a request of a page that may not make it: " + c.source));
    } else {
      EXPECT_THAT(outcome, ElementsAre(c.outcome));
      EXPECT_THAT(logs.said(), IsEmpty());
    }
  }
}

// Both the refusal warning and the debug line for the unreadable body carry the window target.
TEST(PageMessages, LogLinesUseTheWindowTarget) {
  testing::LogCapture logs;
  Fakes fakes;
  PageMessageHandler handler(fakes.services());
  handler.on_page_message("https://elsewhere.example/", R"({"t":"pair"})");
  handler.on_page_message(local(""), "nope");
  const auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.target, LOG_WINDOW);
}

// A wrong-case type, a missing field, non-JSON, empty text and two JSON values in a row are all
// unknown: nothing is sent and only one debug line is written.
TEST(PageMessages, SomethingUnknownWritesOnlyTheDebugLine) {
  const std::string bodies[] = {
      R"({"t":"nope"})",
      R"({"t":"Ticket","id":1})",
      R"({"t":"ticket"})",
      R"({"t":"join"})",
      "not json",
      "",
      R"({"t":"pair"} {"t":"pair"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    testing::LogCapture logs;
    Fakes fakes;
    PageMessageHandler handler(fakes.services());
    handler.on_page_message(local(""), body);
    EXPECT_THAT(fakes.events(), IsEmpty());
    EXPECT_THAT(fakes.notified, IsEmpty());
    EXPECT_THAT(fakes.opened, IsEmpty());
    EXPECT_THAT(logs.at(LogLevel::Debug), ElementsAre("the window's page sent something unknown"));
    EXPECT_THAT(logs.said(), IsEmpty());
  }
}

// With the receiver closed the send fails; the request is dropped with one warning and nothing is
// opened or shown instead.
TEST(PageMessages, WhenTheAppIsGoneTheRequestIsDroppedWithAWarning) {
  testing::LogCapture logs;
  Fakes fakes;
  fakes.app.receiver.close();
  PageMessageHandler handler(fakes.services());
  handler.on_page_message(local(""), R"({"t":"pair"})");
  EXPECT_THAT(logs.said(), ElementsAre("WARN the app is gone: the window's request is dropped"));
  EXPECT_THAT(fakes.notified, IsEmpty());
  EXPECT_THAT(fakes.opened, IsEmpty());
}

// ---- Ticket replies bound to the document that asked ----

TEST(TicketAskers, EachRequestIsKeptWithTheDocumentThatMadeIt) {
  testing::LogCapture logs;
  Fakes fakes;
  PageMessageHandler handler(fakes.services());
  const std::string first_page = "https://acme.example.org/app/a";
  const std::string second_page = "https://acme.example.org/app/b";
  // Ids start at 1 in every page: two documents ask with the same id.
  handler.on_page_message(first_page, R"({"t":"ticket","id":1})", "key-a");
  handler.on_page_message(second_page, R"({"t":"ticket","id":1})", "key-b");
  handler.on_page_message(second_page, R"({"t":"ticket","id":2})", "key-b");
  // A refused request is not kept.
  handler.on_page_message(local(""), R"({"t":"ticket","id":3})", "key-c");
  EXPECT_THAT(fakes.events(), ElementsAre("ticket 1", "ticket 1", "ticket 2"));

  // take_ticket_asker removes what it returns: for an id asked twice the oldest asker comes first,
  // and a further take finds none.
  const auto taken = [&](std::uint64_t id) {
    const std::optional<TicketAsker> asker = handler.take_ticket_asker(id);
    return asker ? asker->document + " " + asker->address : std::string("none");
  };
  EXPECT_EQ(taken(1), "key-a " + first_page);  // the oldest first
  EXPECT_EQ(taken(2), "key-b " + second_page);
  EXPECT_EQ(taken(1), "key-b " + second_page);
  EXPECT_EQ(taken(1), "none");
  EXPECT_EQ(taken(3), "none");
}

TEST(TicketAskers, OnlyTheNewestAreKept) {
  Fakes fakes;
  PageMessageHandler handler(fakes.services());
  // Asking TICKET_ASKERS_KEPT + 2 times pushes out the two oldest, ids 1 and 2, while id 3 and the
  // newest remain.
  for (std::uint64_t id = 1; id <= TICKET_ASKERS_KEPT + 2; ++id) {
    // The doubled braces are fmt's escape for literal braces, giving {"t":"ticket","id":N}.
    handler.on_page_message("https://acme.example.org/app/", fmt::format(R"({{"t":"ticket","id":{}}})", id),
                            "key");
  }
  EXPECT_FALSE(handler.take_ticket_asker(1));
  EXPECT_FALSE(handler.take_ticket_asker(2));
  EXPECT_TRUE(handler.take_ticket_asker(3));
  EXPECT_TRUE(handler.take_ticket_asker(TICKET_ASKERS_KEPT + 2));
}

TEST(TicketAskers, AReplyGoesOnlyToADocumentOfTheWebAppAsItIsNow) {
  const std::string app_page = "https://acme.example.org/app/meetings";
  // A reply goes to the stored key only when there is an asker, the key is not empty and the
  // asker's address is of the web app's origin as the status now gives it; a changed or empty app
  // address, or a local page, yields no document.
  const struct {
    const char* what;
    std::optional<TicketAsker> asker;
    std::string app;
    std::optional<std::string> document;
  } cases[] = {
      {"the document that asked", TicketAsker{1, "key-a", app_page}, WEB_APP, "key-a"},
      {"nobody asked", std::nullopt, WEB_APP, std::nullopt},
      {"a document without a key", TicketAsker{1, "", app_page}, WEB_APP, std::nullopt},
      {"another account's web app now", TicketAsker{1, "key-a", app_page}, "https://other.example.org/",
       std::nullopt},
      {"signed out now", TicketAsker{1, "key-a", app_page}, "", std::nullopt},
      {"a local page", TicketAsker{1, "key-a", local("")}, WEB_APP, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticket_reply_document(c.asker, c.app), c.document) << c.what;
  }
}

// Success is silent: the event reaches the queue and nothing is logged.
TEST(ForwardToApp, PutsTheEventOnTheQueue) {
  testing::LogCapture logs;
  Fakes fakes;
  forward_to_app(fakes.app.sender, CoreEvent{CoreEvent::TicketRequested{42}});
  EXPECT_THAT(fakes.events(), ElementsAre("ticket 42"));
  EXPECT_THAT(logs.all(), IsEmpty());
}

// Each handler waits on its own, so the rail's first notice at 1500 ms passes while the main view
// is still waiting. Refused notices do not restart the wait: the main view passes again at 2100 ms
// counted from 0, while 1999 ms is still under two whole seconds. The rail's 2100 ms notice comes
// only 600 ms after its last one; 3500 ms is two seconds after. Drops are not logged.
TEST(PageNotifications, AreThrottledPerHandlerByWholeSeconds) {
  testing::LogCapture logs;
  Fakes fakes;
  PageMessageHandler main_view(fakes.services());
  PageMessageHandler rail(fakes.services());
  const auto start = fakes.clock;
  const auto notify = [](PageMessageHandler& handler, const std::string& title) {
    handler.on_page_message(WEB_APP, R"({"t":"notify","title":")" + title + R"(","body":"b"})");
  };
  const auto rail_notify = [](PageMessageHandler& handler, const std::string& title) {
    handler.on_page_message(local("rail"), R"({"t":"notify","title":")" + title + R"(","body":"b"})");
  };

  notify(main_view, "first");
  fakes.clock = start + 1500ms;
  notify(main_view, "too soon");
  rail_notify(rail, "the rail's own");
  fakes.clock = start + 1999ms;
  notify(main_view, "still too soon");
  fakes.clock = start + 2100ms;
  notify(main_view, "third");
  rail_notify(rail, "rail too soon");
  fakes.clock = start + 3500ms;
  rail_notify(rail, "rail again");

  EXPECT_THAT(fakes.notified, ElementsAre(Pair("first", "b"), Pair("the rail's own", "b"), Pair("third", "b"),
                                          Pair("rail again", "b")));
  EXPECT_THAT(logs.all(), IsEmpty());
}

// Cutting counts characters, not bytes, and never splits one: the 300-character title keeps its
// first 240.
TEST(PageNotifications, LongTextsAreCutToWholeCharacters) {
  // Four characters of one to four bytes each.
  const std::string unit = "a\u00e9\u20ac\U0001F600";
  std::string long_title;
  for (int i = 0; i < 75; ++i) long_title += unit;  // 300 characters
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += unit;   // 240 characters
  const std::string long_body = "x" + long_title;  // the 240th character is one of three bytes

  Fakes fakes;
  PageMessageHandler handler(fakes.services());
  handler.on_page_message(WEB_APP,
                          R"({"t":"notify","title":")" + long_title + R"(","body":")" + long_body + R"("})");
  ASSERT_EQ(fakes.notified.size(), 1u);
  EXPECT_EQ(fakes.notified[0].first, expected);
  // "x", then 239 characters: the last unit loses only its four-byte character.
  EXPECT_EQ(fakes.notified[0].second, "x" + expected.substr(0, expected.size() - 4));
}

// An empty title or body is neither refused nor replaced.
TEST(PageNotifications, EmptyTextsArePassedOn) {
  Fakes fakes;
  PageMessageHandler handler(fakes.services());
  handler.on_page_message(WEB_APP, R"({"t":"notify","title":"","body":""})");
  EXPECT_THAT(fakes.notified, ElementsAre(Pair("", "")));
}

// ---- Navigation ----

TEST(MainNavigation, OnlyTheWebAppAndOurPagesStayInTheWindow) {
  // A navigation stays below the local origin, within the web app's origin (scheme and host
  // compared without case), at about:blank, at data:, or at a blob of the web app's origin; http
  // to the same host is another origin. Signed out there is no web app, so its address leaves.
  const struct {
    bool signed_in;
    std::string address;
    bool allowed;
  } cases[] = {
      {true, std::string(LOCAL_ORIGIN), true},
      {true, local("join"), true},
      {true, WEB_APP, true},
      {true, "https://acme.example.org/other/page?x=1", true},
      {true, "HTTPS://ACME.EXAMPLE.ORG/app/", true},
      {true, "about:blank", true},
      {true, "blob:https://acme.example.org/6f1c", true},
      {true, "data:text/html,hello", true},
      {true, "https://elsewhere.example/", false},
      {true, "http://acme.example.org/app/", false},
      {true, "mailto:help@acme.example.org", false},
      {true, "ftp://files.example/a", false},
      {true, "file:///etc/passwd", false},
      {true, "blob:https://elsewhere.example/6f1c", false},
      {false, WEB_APP, false},
      {false, std::string(LOCAL_ORIGIN), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Fakes fakes(c.signed_in);
    // Every address that may not stay is handed to the opener unchanged, file: included; the
    // filtering is the opener's.
    EXPECT_EQ(on_main_navigation(fakes.services(), c.address), c.allowed);
    // Whatever may not stay goes to the opener, which hands only http, https and mailto to the browser.
    if (c.allowed) {
      EXPECT_THAT(fakes.opened, IsEmpty());
    } else {
      EXPECT_THAT(fakes.opened, ElementsAre(c.address));
    }
  }
}

// A new window never stays, even one for the web app's own address.
TEST(MainNavigation, ANewWindowOpensInTheBrowser) {
  Fakes fakes;
  on_new_window_open_outside(fakes.services(), "https://elsewhere.example/doc");
  on_new_window_open_outside(fakes.services(), WEB_APP);
  EXPECT_THAT(fakes.opened, ElementsAre("https://elsewhere.example/doc", WEB_APP));
}

TEST(RailNavigation, OnlyBelowTheLocalOrigin) {
  const struct {
    std::string address;
    bool allowed;
  } cases[] = {
      {std::string(LOCAL_ORIGIN), true},
      {local("join"), true},
      {local("rail/"), true},
      {WEB_APP, false},
      {"VELMORA://localhost/rail", false},
      {"velmora://LOCALHOST/rail", false},
      {"velmora://localhost.evil.test/rail", false},
      {"velmora://localhost", false},
      {" " + local("rail"), false},
      {"about:blank", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_rail_navigation(c.address), c.allowed) << c.address;
}

// A link of a scheme the browser is not handed, or an empty one, gives one debug line and nothing
// above debug.
TEST(OpenOutside, OtherLinksAreOnlyLogged) {
  for (const std::string link : {"ftp://files.example/a", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    testing::LogCapture logs;
    open_outside(link);
    EXPECT_THAT(logs.at(LogLevel::Debug), ElementsAre("not opened outside the window: " + link));
    EXPECT_THAT(logs.said(), IsEmpty());
  }
}

TEST(OpenOutside, APagesLinkReachesTheLogWithItsControlCharactersEscaped) {
  testing::LogCapture logs;
  open_outside("javascript:x\n\x1b[2JINFO forged");
  EXPECT_THAT(logs.at(LogLevel::Debug),
              ElementsAre("not opened outside the window: javascript:x\\n\\u{1b}[2JINFO forged"));
}

// ---- Downloads ----

class Downloads : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own folder; the three download folders are only named here, and
  // the handlers make them when needed.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnix-downloads-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folders_.downloads = root_ / "Downloads";
    folders_.home = root_ / "home";
    folders_.temporary = root_ / "tmp";
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The callback returns folders_ when it is called, so a change to folders_ made before a
  // download starts is seen.
  DownloadHandlers handlers() {
    return DownloadHandlers(fakes_.services(), [this] { return folders_; });
  }
  static void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  std::string in_downloads(const std::string& name) const { return (*folders_.downloads / name).string(); }

  std::filesystem::path root_;
  DownloadFolders folders_;
  Fakes fakes_;
};

// Both names are taken, so the first free number is 2; the folder of the proposed /tmp/x path is
// not used, and the download is listed with its address and chosen path.
TEST_F(Downloads, ASavedFileNeverReplacesAnExistingOne) {
  touch(*folders_.downloads / "report.pdf");
  touch(*folders_.downloads / "report (1).pdf");
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  const auto path = downloads.on_download_started("https://acme.example.org/files/7", "/tmp/x/report.pdf");
  ASSERT_EQ(path, in_downloads("report (2).pdf"));
  EXPECT_THAT(downloads.pending(), ElementsAre(PendingDownload{"https://acme.example.org/files/7", *path}));
  EXPECT_THAT(logs.said(), ElementsAre("INFO downloading " + *path));
  EXPECT_THAT(fakes_.opened, IsEmpty());
}

// A pending name counts as taken before any file exists, compared without case; the number goes
// before the whole .tar.gz ending.
TEST_F(Downloads, ARunningDownloadKeepsItsNameWhateverTheCase) {
  testing::LogCapture quiet;
  DownloadHandlers downloads = handlers();
  EXPECT_EQ(downloads.on_download_started("https://acme.example.org/a", "Report.PDF"),
            in_downloads("Report.PDF"));
  EXPECT_EQ(downloads.on_download_started("https://acme.example.org/b", "report.pdf"),
            in_downloads("report (1).pdf"));
  EXPECT_EQ(downloads.on_download_started("https://acme.example.org/c", "archive.tar.gz"),
            in_downloads("archive.tar.gz"));
  EXPECT_EQ(downloads.on_download_started("https://acme.example.org/d", "archive.tar.gz"),
            in_downloads("archive (1).tar.gz"));
  EXPECT_EQ(downloads.pending().size(), 4u);
}

// An empty name or a path with no last part becomes download; : * ? become underscores, trailing
// dots and spaces go, and CON gets a leading underscore.
TEST_F(Downloads, SuggestedNamesAreMadeSafe) {
  testing::LogCapture quiet;
  const struct {
    std::string proposed;
    std::string name;
  } cases[] = {
      {"", "download"},
      {"/home/ana/Downloads/", "download"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"notes. ", "notes"},
      {"CON.txt", "_CON.txt"},
  };
  for (const auto& c : cases) {
    DownloadHandlers downloads = handlers();
    EXPECT_EQ(downloads.on_download_started("data:text/plain,hi", c.proposed), in_downloads(c.name))
        << c.proposed;
  }
}

// Saved: data, blobs of the web app or local origin, and web app or local addresses. Sent to the
// browser without a log: http and https of other sites. Refused with a warning: other blobs, ftp
// even on the web app's host, and file.
TEST_F(Downloads, EachKindOfAddressIsSavedOpenedOrRefused) {
  const struct {
    std::string address;
    const char* kind;  // "save", "open", "refuse"
  } cases[] = {
      {"data:application/pdf;base64,JVBERi0=", "save"},
      {"blob:https://acme.example.org/6f1c", "save"},
      {"blob:" + local("9a2e"), "save"},
      {"https://acme.example.org/files/7", "save"},
      {local("export"), "save"},
      {"blob:https://elsewhere.example/6f1c", "refuse"},
      {"https://elsewhere.example/file.zip", "open"},
      {"http://elsewhere.example/file.zip", "open"},
      {"ftp://elsewhere.example/file.zip", "refuse"},
      {"ftp://acme.example.org/file.zip", "refuse"},
      {"file:///etc/passwd", "refuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    testing::LogCapture logs;
    Fakes fakes;
    DownloadHandlers downloads(fakes.services(), [this] { return folders_; });
    // Every case proposes the same name, so only the address decides.
    const auto path = downloads.on_download_started(c.address, "file.zip");
    if (std::string(c.kind) == "save") {
      EXPECT_TRUE(path.has_value());
      EXPECT_EQ(downloads.pending().size(), 1u);
      EXPECT_THAT(fakes.opened, IsEmpty());
    } else if (std::string(c.kind) == "open") {
      EXPECT_EQ(path, std::nullopt);
      EXPECT_THAT(fakes.opened, ElementsAre(c.address));
      EXPECT_THAT(logs.said(), IsEmpty());
      EXPECT_THAT(downloads.pending(), IsEmpty());
    } else {
      EXPECT_EQ(path, std::nullopt);
      EXPECT_THAT(fakes.opened, IsEmpty());
      EXPECT_THAT(logs.said(), ElementsAre("WARN refused a download of " + c.address));
      EXPECT_THAT(downloads.pending(), IsEmpty());
    }
  }
}

// The logged address is cut to 120 characters, not bytes: the 24-character prefix plus 96 two-byte
// characters, 216 bytes.
TEST_F(Downloads, ARefusedAddressIsLoggedCutToItsFirstCharacters) {
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  std::string address = "ftp://elsewhere.example/";
  while (address.size() < 200) address += "\u00e9";
  EXPECT_EQ(downloads.on_download_started(address, "x"), std::nullopt);
  // 24 ASCII characters, then 96 two-byte ones.
  EXPECT_THAT(logs.said(), ElementsAre("WARN refused a download of " + address.substr(0, 24 + 96 * 2)));
}

// The page never chooses the folder: the folder of the path the web view proposes counts for nothing.
TEST_F(Downloads, TheFolderIsTheFirstOneAvailable) {
  testing::LogCapture quiet;
  const std::filesystem::path proposed_folder = root_ / "proposed";
  // Folders are tried as downloads, then home, then temporary, skipping unset ones; the chosen
  // folder is made with its parents, and the proposed folder is never made.
  const struct {
    const char* what;
    bool downloads;
    bool home;
    std::string proposed;
    std::filesystem::path folder;
  } cases[] = {
      {"the Downloads folder", true, true, (proposed_folder / "a.txt").string(), root_ / "Downloads"},
      {"home, not the proposed path's folder", false, true, (proposed_folder / "a.txt").string(), root_ / "home"},
      {"home, for a relative proposal", false, true, "proposed/a.txt", root_ / "home"},
      {"the temporary folder, not the proposed path's", false, false, (proposed_folder / "a.txt").string(),
       root_ / "tmp"},
      {"the temporary folder", false, false, "a.txt", root_ / "tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadFolders folders = folders_;
    if (!c.downloads) folders.downloads.reset();
    if (!c.home) folders.home.reset();
    DownloadHandlers downloads(fakes_.services(), [folders] { return folders; });
    // Only the proposal's last part, a.txt, is kept, whether it came as an absolute or a relative
    // path.
    EXPECT_EQ(downloads.on_download_started("data:,x", c.proposed), (c.folder / "a.txt").string());
    // The folder is made with its parents.
    EXPECT_TRUE(std::filesystem::is_directory(c.folder));
    EXPECT_FALSE(std::filesystem::exists(proposed_folder));
  }
}

// The parent is a plain file, so the folder cannot be made; one warning names it, and the path in
// that folder is still returned.
TEST_F(Downloads, AFolderThatCannotBeMadeIsReportedAndTheDownloadGoesOn) {
  touch(root_ / "plain-file");
  folders_.downloads = root_ / "plain-file" / "Downloads";
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  const auto path = downloads.on_download_started("data:,x", "a.txt");
  EXPECT_EQ(path, (root_ / "plain-file" / "Downloads" / "a.txt").string());
  const auto warnings = logs.at(LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("could not make " + folders_.downloads->string() + ": "));
}

// r.txt and r (1) to r (MAX_DOWNLOAD_NAME_NUMBER).txt all exist, so no name is free: nothing is
// pending and one warning starts with the address.
TEST_F(Downloads, WhenEveryNumberedNameIsTakenTheDownloadIsRefused) {
  std::filesystem::create_directories(*folders_.downloads);
  std::ofstream(*folders_.downloads / "r.txt") << "x";
  for (int n = 1; n <= MAX_DOWNLOAD_NAME_NUMBER; ++n) {
    std::ofstream(*folders_.downloads / ("r (" + std::to_string(n) + ").txt"));
  }
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  EXPECT_EQ(downloads.on_download_started("data:,x", "r.txt"), std::nullopt);
  EXPECT_THAT(downloads.pending(), IsEmpty());
  const auto warnings = logs.at(LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("refused a download of data:,x"));
}

// A file, a folder and a dangling link all take a name, so the link is seen without being
// followed; a pending path takes its name only in its own folder, compared without case.
TEST_F(Downloads, TheNameTest) {
  const std::filesystem::path folder = *folders_.downloads;
  touch(folder / "file.txt");
  std::filesystem::create_directories(folder / "folder");
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
  touch(root_ / "plain-file");
  const std::vector<PendingDownload> pending = {
      {"https://acme.example.org/a", (folder / "Running.BIN").string()}};

  EXPECT_TRUE(download_name_taken(folder, pending, "file.txt"));
  EXPECT_TRUE(download_name_taken(folder, pending, "folder"));
  EXPECT_TRUE(download_name_taken(folder, pending, "dangling"));
  EXPECT_TRUE(download_name_taken(folder, pending, "running.bin"));
  EXPECT_FALSE(download_name_taken(folder, pending, "free.txt"));
  EXPECT_FALSE(download_name_taken(root_, pending, "running.bin"));
  // A path that cannot be looked at counts as nothing there.
  EXPECT_FALSE(download_name_taken(root_ / "plain-file", {}, "x"));
}

// Success takes the address off the pending list, logs the path and names the file and its
// folder's last part in the notice.
TEST_F(Downloads, AFinishedDownloadIsAnnounced) {
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  const auto path = downloads.on_download_started("https://acme.example.org/files/7", "report.pdf");
  ASSERT_TRUE(path);
  downloads.on_download_finished("https://acme.example.org/files/7", std::nullopt, true);
  EXPECT_THAT(downloads.pending(), IsEmpty());
  EXPECT_THAT(logs.said(), ElementsAre("INFO downloading " + *path, "INFO downloaded " + *path));
  EXPECT_THAT(fakes_.notified, ElementsAre(Pair("Downloaded report.pdf", "In Downloads")));
}

// An empty path at the end falls back to the pending path for the name; the warning names the
// address.
TEST_F(Downloads, AFailedDownloadNamesTheFolder) {
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  ASSERT_TRUE(downloads.on_download_started("https://acme.example.org/files/7", "report.pdf"));
  downloads.on_download_finished("https://acme.example.org/files/7", std::string(), false);
  EXPECT_THAT(logs.at(LogLevel::Warn), ElementsAre("a download failed: https://acme.example.org/files/7"));
  EXPECT_THAT(fakes_.notified, ElementsAre(Pair("Could not download report.pdf",
                                                "It was not saved in Downloads. Try again.")));
}

// A path given at the end decides the name and folder in the notice, over the pending one.
TEST_F(Downloads, TheShellsPathWinsOverThePendingOne) {
  testing::LogCapture quiet;
  DownloadHandlers downloads = handlers();
  ASSERT_TRUE(downloads.on_download_started("https://acme.example.org/files/7", "report.pdf"));
  ASSERT_TRUE(downloads.on_download_started("https://acme.example.org/files/8", "other.pdf"));
  downloads.on_download_finished("https://acme.example.org/files/7", "/srv/Exports/renamed.pdf", true);
  EXPECT_THAT(fakes_.notified, ElementsAre(Pair("Downloaded renamed.pdf", "In Exports")));
  // Only the download of that address is taken off the list.
  EXPECT_THAT(downloads.pending(),
              ElementsAre(PendingDownload{"https://acme.example.org/files/8", in_downloads("other.pdf")}));
}

// With no pending entry and no path, the log says ? and the notice says a file in Downloads; a
// path whose folder is the root also says Downloads.
TEST_F(Downloads, AnEndWithoutAnyPathStillTellsTheUser) {
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  downloads.on_download_finished("data:,x", std::nullopt, true);
  downloads.on_download_finished("https://acme.example.org/files/9", std::nullopt, false);
  downloads.on_download_finished("https://acme.example.org/files/9", "/report.pdf", true);
  EXPECT_THAT(logs.said(),
              ElementsAre("INFO downloaded ?", "WARN a download failed: https://acme.example.org/files/9",
                          "INFO downloaded /report.pdf"));
  EXPECT_THAT(fakes_.notified,
              ElementsAre(Pair("Downloaded a file", "In Downloads"),
                          Pair("Could not download a file", "It was not saved in Downloads. Try again."),
                          Pair("Downloaded report.pdf", "In Downloads")));
}

// A start would refuse these addresses or send them to the browser; their ends, failed or not, log
// nothing and tell nobody, while a savable address is told even with nothing pending.
TEST_F(Downloads, AnEndOfADownloadThisProgramCancelledIsIgnored) {
  testing::LogCapture logs;
  DownloadHandlers downloads = handlers();
  for (const char* address :
       {"ftp://elsewhere.example/a", "https://elsewhere.example/a", "blob:https://elsewhere.example/6f1c"}) {
    downloads.on_download_finished(address, std::nullopt, false);
    downloads.on_download_finished(address, "/tmp/a", true);
  }
  EXPECT_THAT(logs.all(), IsEmpty());
  EXPECT_THAT(fakes_.notified, IsEmpty());
  EXPECT_THAT(fakes_.opened, IsEmpty());
}

// The title is cut to PAGE_NOTIFY_MAX_CHARS; all its characters are one byte each, so substr gives
// the same cut.
TEST_F(Downloads, NotificationTextsAreCut) {
  testing::LogCapture quiet;
  DownloadHandlers downloads = handlers();
  const std::string name = std::string(250, 'n');
  downloads.on_download_finished("data:,x", "/srv/" + name, true);
  ASSERT_EQ(fakes_.notified.size(), 1u);
  EXPECT_EQ(fakes_.notified[0].first, ("Downloaded " + name).substr(0, PAGE_NOTIFY_MAX_CHARS));
}

}  // namespace
}  // namespace tarnix
