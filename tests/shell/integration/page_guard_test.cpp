// The window's page guard in the real web view: a page of another site is never requested in the window
// (it opens in the browser) nor shown again from its history, frames navigate as their pages make them,
// pages cannot start the browser without limit, and a ticket reply reaches only the document that asked
// for it. Two small sites of the test's own count the requests they get: the web app's and another one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/gtk/window_gtk.hpp"
#include "shell/outside_open_limit.hpp"
#include "shell/window.hpp"
#include "tests/shell/integration/local_site.hpp"
#include "tests/shell/integration/web_view_support.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::eval;
using ::testing::IsEmpty;
using testing::loaded;
using testing::LocalSite;
using testing::pump_until;
using testing::view_address;
using namespace std::chrono_literals;

class GuardedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = unbounded_channel<CoreEvent>();
    app_events_ = std::move(rx);
    root_ = std::filesystem::temp_directory_path() / ("tarnix-guard-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    status_ = std::make_shared<SharedPageStatus>();
    PageServices services{
        .status = status_,
        .app_events = tx,
        .open_outside = [this](const std::string& link) { opened_.push_back(link); },
        .notify = [](std::string, std::string) {},
        .now = [this] { return clock_; },
    };
    GtkWindowSetup setup{
        .data_folder = root_ / "webview",
        .services = services,
        .download_folders =
            [this] {
              return DownloadFolders{root_, root_, root_};
            },
        .on_close_request = [] {},
        .on_resize = [this] { window_->layout(); },
        .on_main_page_committed =
            [this](const std::string& address) { window_->main_page_committed(address); },
    };
    auto native = make_gtk_window(std::move(setup));
    ASSERT_TRUE(native) << native.error().to_string();
    window_ = std::make_unique<MainWindow>(std::move(native.value()), status_, [](const std::string&) {});

    // The web app: a page with a form that posts to the other site and a frame, and a redirection to the
    // other site.
    web_app_.page("/app", "<!doctype html><title>app</title><form method=post action='" +
                              other_.address("/form") +
                              "'><input name=secret value=s3cret></form><iframe id=frame></iframe>");
    web_app_.redirect("/to-other", other_.address("/landing"));
    // The other site: a frame page that moves itself on to a second page.
    other_.page("/frame-1", "<!doctype html><script>location.replace('/frame-2')</script>");

    PageStatus in;
    in.signed_in = true;
    in.account = "ana";
    in.accounts = {"ana"};
    in.app = web_app_.address("/app");
    window_->apply_page_status(in);
    window_->show();
    // The main view comes to be when the window first shows.
    main_view_ = gtk_window_widgets(window_->native()).main_view;
    ASSERT_TRUE(pump_until([&] { return loaded(main_view_, web_app_.address("/app")); }))
        << view_address(main_view_);
    // Gone if the page were replaced or loaded again.
    eval(main_view_, "window.marker = 'kept'; 1");
  }

  void TearDown() override {
    window_.reset();
    pump_until([] { return !g_main_context_pending(nullptr); }, 2s);
    std::filesystem::remove_all(root_);
  }

  // The page shown is still the web app's, and the very document it was. While the refused load ends, the
  // view names its address for a moment (or the refusal's): it is given time to come back.
  void expect_page_kept() {
    pump_until([&] { return view_address(main_view_) == web_app_.address("/app"); }, 5s);
    EXPECT_EQ(view_address(main_view_), web_app_.address("/app"));
    EXPECT_EQ(eval(main_view_, "window.marker"), "kept");
  }

  // Navigates the page's frame and waits until the other site has answered it.
  void load_frame(const std::string& path) {
    eval(main_view_, "document.getElementById('frame').src = '" + other_.address(path) + "'; 1");
    ASSERT_TRUE(pump_until([&] {
      const auto& got = other_.requests();
      return std::find(got.begin(), got.end(), "GET " + path) != got.end();
    })) << ::testing::PrintToString(other_.requests());
  }

  // The next ticket request that reached the app: its id.
  std::uint64_t next_ticket_request() {
    std::uint64_t id = 0;
    EXPECT_TRUE(pump_until([&] {
      auto got = app_events_.try_receive();
      if (!got) return false;
      if (const auto* ticket = std::get_if<CoreEvent::TicketRequested>(&got.item->kind)) id = ticket->id;
      return id != 0;
    }));
    return id;
  }

  std::filesystem::path root_;
  std::shared_ptr<SharedPageStatus> status_;
  Receiver<CoreEvent> app_events_;
  std::vector<std::string> opened_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::time_point{} + 1000s;
  LocalSite web_app_;
  LocalSite other_;
  std::unique_ptr<MainWindow> window_;
  WebKitWebView* main_view_ = nullptr;
};

TEST_F(GuardedWindow, AnotherSiteGetsNoRequestFromTheWindowAndOpensInTheBrowser) {
  const struct {
    const char* what;
    std::string script;
    std::string opened;
  } cases[] = {
      {"a followed link", "location.href = '" + other_.address("/link") + "'; 1", other_.address("/link")},
      {"a form's post, with its body", "document.forms[0].submit(); 1", other_.address("/form")},
      {"the web app's redirection", "location.href = '" + web_app_.address("/to-other") + "'; 1",
       other_.address("/landing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened_.clear();
    clock_ += OUTSIDE_OPEN_INTERVAL * OUTSIDE_OPENS_AT_ONCE;
    eval(main_view_, c.script);
    ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
    EXPECT_THAT(opened_, ElementsAre(c.opened));
    expect_page_kept();
  }
  EXPECT_THAT(web_app_.requests(), Contains("GET /to-other"));

  // The other site answers the window's frame: had any of the requests above left, it would have come
  // before this one.
  load_frame("/frame-3");
  EXPECT_THAT(other_.requests(), ElementsAre("GET /frame-3"));
}

// WebKit sends no fetch destination with a request to a plain http address that is not local, such as
// a site reached by its name through a proxy (here a third site of the test's, the proxy for every address
// but 127.0.0.1). A redirection of the page's navigation to it is still known for the main frame's when
// the page has moved its own address before the redirection came.
TEST_F(GuardedWindow, ARedirectionOfThePagesNavigationNeverLeavesWhenThePageMovedItsAddress) {
  LocalSite far;
  const gchar* direct[] = {"127.0.0.1", nullptr};
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(far.address("").c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(main_view_),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  // The page's frame reaches the site by its name: the proxy is in place.
  eval(main_view_, "document.getElementById('frame').src = 'http://far.test/frame'; 1");
  ASSERT_TRUE(pump_until([&] { return !far.requests().empty(); }));
  const std::string leaked = "http://far.test/leaked";
  // Open redirections of the web app, answered only once the page has moved its address.
  web_app_.redirect("/go", leaked);
  web_app_.redirect("/keep", leaked, 307);
  web_app_.hold("/go");
  web_app_.hold("/keep");
  const struct {
    const char* what;
    std::string script;
    std::string asked;
  } cases[] = {
      {"a followed link", "location.href = '/go'; 1", "GET /go"},
      {"a form's post, with its body",
       "const f = document.createElement('form'); f.method = 'post'; f.action = '/keep'; "
       "f.innerHTML = '<input name=secret value=s3cret>'; document.body.appendChild(f); f.submit(); 1",
       "POST /keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened_.clear();
    clock_ += OUTSIDE_OPEN_INTERVAL * OUTSIDE_OPENS_AT_ONCE;
    eval(main_view_, c.script);
    ASSERT_TRUE(pump_until([&] {
      const auto& got = web_app_.requests();
      return std::find(got.begin(), got.end(), c.asked) != got.end();
    })) << ::testing::PrintToString(web_app_.requests());
    eval(main_view_, "history.pushState(null, '', '/moved'); 1");
    web_app_.release();
    ASSERT_TRUE(pump_until([&] { return !opened_.empty(); })) << ::testing::PrintToString(far.requests());
    EXPECT_THAT(opened_, ElementsAre(leaked));
    EXPECT_THAT(far.requests(), ElementsAre("GET /frame"));
    EXPECT_EQ(eval(main_view_, "window.marker"), "kept");
  }
}

// A page brought back from the back/forward cache asks nothing before it shows: after a switch of
// account, going back to the former account's web app lands on the home page instead.
TEST_F(GuardedWindow, GoingBackAfterAnAccountSwitchLandsOnTheHomePage) {
  PageStatus bo = status_->get();
  bo.account = "bo";
  bo.app = other_.address("/app");
  window_->apply_page_status(bo);
  ASSERT_TRUE(pump_until([&] { return loaded(main_view_, other_.address("/app")); }));
  std::vector<std::string> committed;
  const gulong watch = g_signal_connect(
      main_view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        static_cast<std::vector<std::string>*>(data)->push_back(view_address(view));
      }),
      &committed);

  eval(main_view_, "history.back(); 1");
  // The former web app's page came back (the very document, without a request) and went.
  EXPECT_TRUE(pump_until([&] { return !committed.empty(); }));
  EXPECT_TRUE(pump_until([&] { return loaded(main_view_, other_.address("/app")); }))
      << view_address(main_view_);
  EXPECT_THAT(committed, ElementsAre(web_app_.address("/app"), other_.address("/app")));
  EXPECT_EQ(eval(main_view_, "window.marker"), "");
  EXPECT_THAT(web_app_.requests(), ElementsAre("GET /app"));
  g_signal_handler_disconnect(main_view_, watch);
}

TEST_F(GuardedWindow, AFrameNavigatesInsideThePage) {
  load_frame("/frame-1");
  // The frame's own page moved it on.
  ASSERT_TRUE(pump_until([&] { return other_.requests().size() == 2; }));
  EXPECT_THAT(other_.requests(), ElementsAre("GET /frame-1", "GET /frame-2"));

  // A mailto frame opens no mail program: nobody clicked. (A frame of its own: a failed load in a frame
  // may stop the next one of that frame.) Asked before the next frame, it would have opened by then.
  eval(main_view_,
       "const mail = document.createElement('iframe'); mail.src = 'mailto:ana@example.org'; "
       "document.body.appendChild(mail); 1");
  load_frame("/frame-3");
  EXPECT_THAT(opened_, IsEmpty());
  expect_page_kept();
}

TEST_F(GuardedWindow, AScriptLoopOfWindowOpenOpensAtMostTheLimit) {
  testing::LogCapture log;
  // The loop ends with an address that is no link for the browser: it is handed on uncounted, and shows
  // that the whole loop has come through.
  const std::string loop =
      "for (let i = 0; i < 10; i++) window.open('https://example.test/' + i); "
      "window.open('about:blank#end'); 1";
  const auto through = [&](std::size_t n) {
    return pump_until([&] { return opened_.size() == n && opened_.back() == "about:blank#end"; });
  };
  eval(main_view_, loop);
  ASSERT_TRUE(through(4)) << opened_.size();
  EXPECT_THAT(opened_, ElementsAre("https://example.test/0", "https://example.test/1",
                                   "https://example.test/2", "about:blank#end"));
  // The first link dropped is named; the others wait to be counted.
  EXPECT_THAT(log.at(LogLevel::Warn),
              ElementsAre("not opened outside the window, too many links at once: https://example.test/3"));

  // One more for each interval that passes, however many the page asks for; the drops are counted in one
  // line an interval.
  clock_ += OUTSIDE_OPEN_INTERVAL;
  eval(main_view_, loop);
  ASSERT_TRUE(through(6)) << opened_.size();
  EXPECT_THAT(opened_,
              ElementsAre("https://example.test/0", "https://example.test/1", "https://example.test/2",
                          "about:blank#end", "https://example.test/0", "about:blank#end"));
  EXPECT_THAT(log.at(LogLevel::Warn),
              ElementsAre("not opened outside the window, too many links at once: https://example.test/3",
                          "6 more link(s) were not opened outside the window: too many links at once"));
  expect_page_kept();
}

TEST_F(GuardedWindow, ATicketReplyReachesOnlyTheDocumentThatAsked) {
  testing::LogCapture log;
  const std::string ask =
      "window.velmoraDesktop.ticket().then(t => { document.title = 'got ' + t; }, e => { document.title = "
      "'refused ' + e.message; }); 1";
  eval(main_view_, ask);
  const std::uint64_t first = next_ticket_request();

  // The web app moves on to another page of its own, which asks too, with the same number.
  eval(main_view_, "location.href = '" + web_app_.address("/next") + "'; 1");
  ASSERT_TRUE(pump_until([&] { return loaded(main_view_, web_app_.address("/next")); }));
  eval(main_view_, ask);
  const std::uint64_t second = next_ticket_request();
  ASSERT_EQ(first, second);

  // The first reply belongs to the page that has gone: it is dropped, not given to the new page.
  window_->send_page_reply(first, PageResult{PageResult::Ok{"T-1"}});
  ASSERT_TRUE(pump_until([&] {
    return log.contains("the window's page could not be told: the page that asked for the ticket has gone");
  }));
  EXPECT_EQ(eval(main_view_, "document.title"), "/next");
  window_->send_page_reply(second, PageResult{PageResult::Ok{"T-2"}});
  EXPECT_TRUE(pump_until([&] { return eval(main_view_, "document.title") == "got T-2"; }));

  // After a switch to another account's web app, a reply for the former one goes nowhere.
  eval(main_view_, ask);
  const std::uint64_t third = next_ticket_request();
  PageStatus other = status_->get();
  other.account = "bo";
  other.app = other_.address("/app");
  window_->apply_page_status(other);
  ASSERT_TRUE(pump_until([&] { return loaded(main_view_, other_.address("/app")); }));
  window_->send_page_reply(third, PageResult{PageResult::Ok{"T-3"}});
  EXPECT_TRUE(
      log.contains("the window's page could not be told: no page of the web app waits for the reply"));
  EXPECT_FALSE(log.contains("T-3"));
}

}  // namespace
}  // namespace tarnix
