#include "shell/window.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/navigation.hpp"

namespace tarnix {
namespace {

bool lists_several_accounts(const PageStatus& status) {
  return status.accounts.size() >= 2;
}

// The page the main web view shows when nothing else asks for one: the web app once signed in and its
// address is known, else the local sign-in page.
std::string home_address(const PageStatus& status) {
  if (status.signed_in && status.app && !status.app->empty()) return *status.app;
  return std::string(LOCAL_ORIGIN);
}

std::string window_title(const PageStatus& status) {
  if (lists_several_accounts(status) && status.account) {
    return fmt::format(WINDOW_TITLE_WITH_ACCOUNT, *status.account);
  }
  return std::string(WINDOW_TITLE);
}

}  // namespace

std::string_view page_script_purpose(PageScript script) {
  switch (script) {
    case PageScript::Status:
      return "status";
    case PageScript::JoinError:
      return "join error";
  }
  return "page";
}

MainWindow::MainWindow(std::unique_ptr<WindowNative> native, std::shared_ptr<SharedPageStatus> status,
                       std::function<void(const std::string&)> open_outside)
    : native_(std::move(native)), status_(std::move(status)), open_outside_(std::move(open_outside)) {}

bool MainWindow::rail_wanted() const {
  return kept_status_ && lists_several_accounts(*kept_status_);
}

bool MainWindow::make_main_view_if_missing() {
  if (native_->main_view()) return false;
  native_->make_main_view();
  return true;
}

WebViewNative& MainWindow::rail_view_made() {
  if (WebViewNative* rail = native_->rail_view()) return *rail;
  WebViewNative& rail = native_->make_rail_view();
  // Served with the status shared now, so the new column needs no status script.
  const std::string address = std::string(LOCAL_ORIGIN) + "rail";
  if (Status loaded = rail.load(address); !loaded) {
    log_warn(LOG_WINDOW, "the window could not open {}: {}", address, loaded.error());
  }
  return rail;
}

void MainWindow::show() {
  if (make_main_view_if_missing()) {
    // The first showing: the new view starts on the home page of the status kept so far.
    load_home_page(kept_status_.value_or(PageStatus{}));
  } else if (join_page_shown_ && kept_status_) {
    // Showing the window again leaves the join page.
    load_home_page(*kept_status_);
  }
  present();
}

void MainWindow::present() {
  native_->show();
  if (WebViewNative* main = native_->main_view()) {
    if (Status shown = main->set_visible(true); !shown) {
      log_debug(LOG_WINDOW, "the web view could not show: {}", shown.error());
    }
  }
  // The column is made the first time it shows; until then there is nothing to hide.
  WebViewNative* rail = rail_wanted() ? &rail_view_made() : native_->rail_view();
  if (rail) {
    if (Status shown = rail->set_visible(rail_wanted()); !shown) {
      log_debug(LOG_WINDOW, "the rail could not show: {}", shown.error());
    }
  }
  native_->unminimise();
  native_->bring_to_front();
  layout();
  if (WebViewNative* main = native_->main_view()) {
    if (Status focused = main->take_focus(); !focused) {
      log_debug(LOG_WINDOW, "the web view could not take the focus: {}", focused.error());
    }
  }
}

void MainWindow::hide() {
  // The pages stay loaded and the program runs on: closing the window only hides it.
  if (WebViewNative* main = native_->main_view()) {
    if (Status hidden = main->set_visible(false); !hidden) {
      log_debug(LOG_WINDOW, "the web view could not hide: {}", hidden.error());
    }
  }
  if (WebViewNative* rail = native_->rail_view()) {
    if (Status hidden = rail->set_visible(false); !hidden) {
      log_debug(LOG_WINDOW, "the rail could not hide: {}", hidden.error());
    }
  }
  native_->hide();
}

void MainWindow::layout() {
  const ViewBounds inner = native_->inner_size();
  // The column follows the kept status, not the rail's visibility, so a hidden window is laid out as it
  // will show.
  const double column = rail_wanted() ? RAIL_WIDTH : 0.0;
  if (WebViewNative* rail = native_->rail_view()) {
    if (Status placed = rail->place({0, 0, RAIL_WIDTH, inner.height}); !placed) {
      log_debug(LOG_WINDOW, "the rail could not be placed: {}", placed.error());
    }
  }
  const double main_width = inner.width - column > 0 ? inner.width - column : 0.0;
  if (WebViewNative* main = native_->main_view()) {
    if (Status placed = main->place({column, 0, main_width, inner.height}); !placed) {
      log_debug(LOG_WINDOW, "the web view could not be placed: {}", placed.error());
    }
  }
}

void MainWindow::apply_page_status(const PageStatus& status) {
  if (kept_status_ && *kept_status_ == status) return;
  // Replaced before any page loads, so that every page served from now on shows the new status.
  status_->set(status);

  const std::optional<PageStatus> before = std::exchange(kept_status_, std::nullopt);
  const bool reload = !before || before->signed_in != status.signed_in || before->account != status.account ||
                      before->app != status.app;
  // A web view not made yet is told nothing: when it is made, its page is served with this status.
  const std::string script = page_status_script(status);
  if (reload) {
    load_home_page(status);
  } else if (!status.signed_in) {
    // Signed out, the main web view shows a local page, which listens for the status too.
    run_page_script(native_->main_view(), script, PageScript::Status);
  }
  run_page_script(native_->rail_view(), script, PageScript::Status);

  // A title the desktop refuses changes nothing else.
  (void)native_->set_title(window_title(status));

  kept_status_ = status;

  if (!before || lists_several_accounts(*before) != lists_several_accounts(status)) {
    const bool shown = native_->visible() && lists_several_accounts(status);
    // The column is made when it first shows; a hidden window makes it at its next showing.
    WebViewNative* rail = shown ? &rail_view_made() : native_->rail_view();
    if (rail) {
      if (Status set = rail->set_visible(shown); !set) {
        log_debug(LOG_WINDOW, "the rail could not show or hide: {}", set.error());
      }
    }
    layout();
  }
}

void MainWindow::load_home_page(const PageStatus& status) {
  join_page_shown_ = false;
  // Without a main view there is nothing to load: the view loads the home page when it is made.
  WebViewNative* main = native_->main_view();
  if (!main) return;
  const std::string address = home_address(status);
  if (Status loaded = main->load(address); !loaded) {
    log_warn(LOG_WINDOW, "the window could not open {}: {}", address, loaded.error());
  }
}

void MainWindow::reload() {
  WebViewNative* main = native_->main_view();
  if (!main) return;
  if (Status reloaded = main->reload(); !reloaded) {
    log_warn(LOG_WINDOW, "the window could not reload: {}", reloaded.error());
  }
}

void MainWindow::open_join_page() {
  // As `show`, but a main view made now goes straight to the join page.
  if (!make_main_view_if_missing() && join_page_shown_ && kept_status_) load_home_page(*kept_status_);
  present();
  const std::string address = std::string(LOCAL_ORIGIN) + "join";
  if (Status loaded = native_->main_view()->load(address); !loaded) {
    log_warn(LOG_WINDOW, "the window could not open {}: {}", address, loaded.error());
  }
  join_page_shown_ = true;
}

void MainWindow::tell_join_error(std::string_view text) {
  run_page_script(native_->main_view(), join_error_script(text), PageScript::JoinError);
}

void MainWindow::send_page_reply(std::uint64_t id, const PageResult& result) {
  // The reply may carry a ticket: the script is never logged, only the failure to run it.
  // A view not made yet shows no page that could have asked.
  WebViewNative* main = native_->main_view();
  if (!main) return;
  if (Status ran = main->run_reply_script(id, page_reply_script(id, result)); !ran) {
    log_warn(LOG_WINDOW, "the window's page could not be told: {}", ran.error());
  }
}

void MainWindow::open_outside_and_go_home(const std::string& link) {
  if (open_outside_) open_outside_(link);
  if (kept_status_) load_home_page(*kept_status_);
}

void MainWindow::main_page_committed(std::string_view address) {
  // A page kept from before an account switch or a move of the web app's address comes back with its
  // document and state; every other page the window does not show was refused before it could come.
  if (navigation_allowed(address, current_web_address(*status_), LOCAL_ORIGIN)) return;
  load_home_page(kept_status_.value_or(PageStatus{}));
}

void MainWindow::run_page_script(WebViewNative* view, std::string_view script, PageScript purpose) {
  // A view not made yet shows no page that could listen.
  if (!view) return;
  if (Status ran = view->run_script(script, purpose); !ran) {
    log_warn(LOG_WINDOW, "the window's page could not be told: {}", ran.error());
  }
}

}  // namespace tarnix
