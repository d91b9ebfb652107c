// The real window in the private desktop: WebKitGTK web views showing the local pages from memory, the
// page bridge from a page to the app and back, links that leave for the browser, and downloads.
#include "shell/gtk/window_gtk.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu_id.hpp"
#include "shell/window.hpp"
#include "tests/shell/integration/web_view_support.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

using testing::eval;
using testing::loaded;
using testing::pump_until;
using testing::view_address;

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = unbounded_channel<CoreEvent>();
    app_rx_ = std::move(rx);
    root_ = std::filesystem::temp_directory_path() / ("tarnix-window-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Downloads");
    status_ = std::make_shared<SharedPageStatus>();
    PageServices services{
        .status = status_,
        .app_events = tx,
        .open_outside = [this](const std::string& link) { opened_.push_back(link); },
        .notify = [this](std::string title, std::string body) { notes_.push_back(title + " | " + body); },
        .now = [] { return std::chrono::steady_clock::now(); },
    };
    GtkWindowSetup setup{
        .data_folder = root_ / "webview",
        .services = services,
        .download_folders =
            [this] {
              return DownloadFolders{root_ / "Downloads", root_, std::filesystem::temp_directory_path()};
            },
        .on_close_request = [this] { window_->hide(); },
        .on_resize = [this] { window_->layout(); },
        .on_main_page_committed =
            [this](const std::string& address) { window_->main_page_committed(address); },
    };
    auto native = make_gtk_window(std::move(setup));
    ASSERT_TRUE(native) << native.error().to_string();
    window_ = std::make_unique<MainWindow>(std::move(native.value()), status_,
                                           [this](const std::string& link) { opened_.push_back(link); });
  }

  void TearDown() override {
    window_.reset();
    pump_until([] { return !g_main_context_pending(nullptr); }, 2s);
    std::filesystem::remove_all(root_);
  }

  // The widgets as they are now: the web views come to be when the window first needs them.
  GtkWindowWidgets widgets() const { return gtk_window_widgets(window_->native()); }
  WebKitWebView* main_view() const { return widgets().main_view; }
  WebKitWebView* rail_view() const { return widgets().rail_view; }

  // The next event the app gets from the pages, as text.
  std::string next_app_event() {
    std::string out;
    pump_until([&] {
      auto r = app_rx_.try_receive();
      if (!r) return false;
      if (const auto* click = std::get_if<CoreEvent::MenuClicked>(&r.item->kind)) {
        out = "menu " + menu_id_to_text(click->id);
      } else if (const auto* ticket = std::get_if<CoreEvent::TicketRequested>(&r.item->kind)) {
        out = "ticket " + std::to_string(ticket->id);
      } else {
        out = "other";
      }
      return true;
    });
    return out;
  }

  std::filesystem::path root_;
  std::shared_ptr<SharedPageStatus> status_;
  Receiver<CoreEvent> app_rx_;
  std::vector<std::string> opened_;
  std::vector<std::string> notes_;
  std::unique_ptr<MainWindow> window_;
};

PageStatus signed_out() {
  return PageStatus{};
}

TEST_F(RealWindow, TheLocalPagesShowAndTheirRequestsReachTheApp) {
  window_->apply_page_status(signed_out());
  window_->show();
  const std::string home(LOCAL_ORIGIN);
  ASSERT_TRUE(pump_until([&] { return loaded(main_view(), home); })) << view_address(main_view());
  EXPECT_TRUE(gtk_widget_get_visible(widgets().window));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(widgets().window)), std::string("Velmora"));
  EXPECT_EQ(eval(main_view(), "typeof window.velmoraDesktop"), "object");
  eval(main_view(), "window.velmoraDesktop.pair()");
  EXPECT_EQ(next_app_event(), "menu pair");

  // Two accounts: the accounts column shows at the left, and its requests reach the app as well.
  PageStatus two = signed_out();
  two.account = "ana";
  two.accounts = {"ana", "bo"};
  window_->apply_page_status(two);
  ASSERT_TRUE(pump_until([&] { return loaded(rail_view(), home + "rail"); })) << view_address(rail_view());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(rail_view())));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(widgets().window)), std::string("Velmora \u00b7 ana"));
  eval(rail_view(), "window.velmoraDesktop.account('bo')");
  EXPECT_EQ(next_app_event(), "menu account:bo");

  // The main view takes what the column leaves, also after the user resizes the window.
  const auto main_box = [&] {
    GtkAllocation box;
    gtk_widget_get_allocation(GTK_WIDGET(main_view()), &box);
    return box;
  };
  gtk_window_resize(GTK_WINDOW(widgets().window), 900, 600);
  EXPECT_TRUE(pump_until([&] { return main_box().width == 900 - 64 && main_box().height == 600; }))
      << main_box().x << " " << main_box().width << "x" << main_box().height;
  EXPECT_EQ(main_box().x, 64);

  // A page cannot speak for the forwarder: an event dispatched with an object, not text, goes nowhere.
  eval(main_view(),
       "document.dispatchEvent(new CustomEvent('velmora-desktop-message', {detail: {t: 'pair'}})); 1");
  eval(main_view(), "window.velmoraDesktop.openPairPage()");
  EXPECT_EQ(next_app_event(), "menu pair-page");

  window_->hide();
  EXPECT_FALSE(gtk_widget_get_visible(widgets().window));
}

// Web views cost a web process each: a window that was never shown has none, and the accounts column
// comes only with two accounts.
TEST_F(RealWindow, TheWebViewsComeToBeWhenTheWindowFirstNeedsThem) {
  PageStatus two = signed_out();
  two.account = "ana";
  two.accounts = {"ana", "bo"};
  window_->apply_page_status(signed_out());
  window_->apply_page_status(two);
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(main_view(), nullptr);
  EXPECT_EQ(rail_view(), nullptr);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(widgets().window)), std::string("Velmora \u00b7 ana"));

  PageStatus one = two;
  one.accounts = {"ana"};
  window_->apply_page_status(one);
  window_->show();
  const std::string home(LOCAL_ORIGIN);
  ASSERT_NE(main_view(), nullptr);
  ASSERT_TRUE(pump_until([&] { return loaded(main_view(), home); })) << view_address(main_view());
  EXPECT_EQ(rail_view(), nullptr);
  // The page was served with the status kept while there was no view.
  EXPECT_EQ(eval(main_view(), "document.documentElement.outerHTML.includes('\"accounts\":[\"ana\"]')"),
            "true");

  window_->apply_page_status(two);
  ASSERT_NE(rail_view(), nullptr);
  ASSERT_TRUE(pump_until([&] { return loaded(rail_view(), home + "rail"); })) << view_address(rail_view());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(rail_view())));
}

// A script the page fails to run is a warning naming what it was for; the page's own words are quoted so
// that they cannot forge a line of the log.
TEST_F(RealWindow, AScriptThePageFailsToRunIsLogged) {
  window_->apply_page_status(signed_out());
  window_->show();
  ASSERT_TRUE(pump_until([&] { return loaded(main_view(), std::string(LOCAL_ORIGIN)); }));
  eval(main_view(),
       "window.__velmoraStatus = function () { throw new Error('bad \"news\"\\nINFO forged'); }; "
       "window.__velmoraJoinError = window.__velmoraStatus; 1");
  testing::LogCapture log;
  PageStatus pairing = signed_out();
  pairing.pairing = true;
  window_->apply_page_status(pairing);
  window_->tell_join_error("That is not a Velmora to add");
  ASSERT_TRUE(pump_until([&] { return log.at(LogLevel::Warn).size() == 2; }));
  const std::vector<std::string> warnings = log.at(LogLevel::Warn);
  EXPECT_EQ(warnings[0].rfind("the window's page could not run the status script: \"", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("the window's page could not run the join error script: \"", 0), 0u)
      << warnings[1];
  for (const std::string& warning : warnings) {
    EXPECT_NE(warning.find("bad \\\"news\\\"\\nINFO forged"), std::string::npos) << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
  }
}

TEST_F(RealWindow, PagesOfOtherSitesOpenInTheBrowserAndTheWindowKeepsItsPage) {
  window_->apply_page_status(signed_out());
  window_->show();
  const std::string home(LOCAL_ORIGIN);
  ASSERT_TRUE(pump_until([&] { return loaded(main_view(), home); }));
  eval(main_view(), "location.href = 'mailto:ana@example.org'; 1");
  ASSERT_TRUE(pump_until([&] { return opened_.size() == 1; }));
  EXPECT_EQ(opened_[0], "mailto:ana@example.org");
  // A site that cannot even be reached goes to the browser too, which tells what went wrong.
  eval(main_view(), "location.href = 'https://elsewhere.invalid/page'; 1");
  ASSERT_TRUE(pump_until([&] { return opened_.size() == 2; }));
  EXPECT_EQ(opened_[1], "https://elsewhere.invalid/page");
  eval(main_view(), "window.open('https://another.invalid/'); 1");
  ASSERT_TRUE(pump_until([&] { return opened_.size() == 3; }));
  EXPECT_EQ(opened_[2], "https://another.invalid/");
  // A file address is no link to open: cancelled, nothing opened.
  eval(main_view(), "location.href = 'file:///etc/passwd'; 1");
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(opened_.size(), 3u);
  EXPECT_EQ(view_address(main_view()), home);
  EXPECT_EQ(eval(main_view(), "typeof window.velmoraDesktop"), "object");
}

TEST_F(RealWindow, TheWebAppsTicketRequestIsAnsweredInThePage) {
  // The web app is served from the local origin here, so that no server is needed: the web app's origin
  // is tested first, and only it may ask for tickets.
  PageStatus in;
  in.signed_in = true;
  in.app = std::string(LOCAL_ORIGIN) + "app";
  window_->apply_page_status(in);
  window_->show();
  ASSERT_TRUE(pump_until([&] { return loaded(main_view(), *in.app); })) << view_address(main_view());
  eval(main_view(),
       "window.velmoraDesktop.ticket().then(t => { document.title = 'got ' + t; }, e => { document.title = "
       "'refused ' + e.message; }); 1");
  const std::string request = next_app_event();
  ASSERT_EQ(request.rfind("ticket ", 0), 0u) << request;
  window_->send_page_reply(std::stoull(request.substr(7)), PageResult{PageResult::Ok{"T-1"}});
  EXPECT_TRUE(pump_until([&] { return eval(main_view(), "document.title") == "got T-1"; }));
}

TEST_F(RealWindow, DownloadsAreSavedUnderAFreeNameAndTheUserIsTold) {
  window_->apply_page_status(signed_out());
  window_->show();
  ASSERT_TRUE(pump_until([&] { return loaded(main_view(), std::string(LOCAL_ORIGIN)); }));
  const std::string click =
      "(() => { const a = document.createElement('a'); a.href = 'data:text/plain;base64,aGVsbG8='; "
      "a.download = 'report.txt'; document.body.appendChild(a); a.click(); a.remove(); return 1; })()";
  eval(main_view(), click);
  ASSERT_TRUE(pump_until([&] { return notes_.size() == 1; })) << "no notice of the first download";
  eval(main_view(), click);
  ASSERT_TRUE(pump_until([&] { return notes_.size() == 2; })) << "no notice of the second download";
  EXPECT_EQ(notes_[0], "Downloaded report.txt | In Downloads");
  EXPECT_EQ(notes_[1], "Downloaded report (1).txt | In Downloads");
  std::ifstream first(root_ / "Downloads" / "report.txt");
  std::string text;
  std::getline(first, text);
  EXPECT_EQ(text, "hello");
  EXPECT_TRUE(std::filesystem::exists(root_ / "Downloads" / "report (1).txt"));
}

// The web views draw with a graphics processor only where there is one: a render node this user may open.
TEST(GpuRenderNode, IsARenderNodeThatOpens) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tarnix-dri-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  struct Case {
    std::string name;
    std::vector<std::string> files;  // made in the folder; none: no folder at all
    bool available;
  };
  const std::vector<Case> cases = {
      {"no folder", {}, false},
      {"only a primary node", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dri = root / c.name;
    for (const std::string& file : c.files) {
      std::filesystem::create_directories(dri);
      std::ofstream(dri / file) << "";
    }
    EXPECT_EQ(gpu_render_node_available(dri), c.available);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnix
