#pragma once
// The main window's rules: two web views side by side (the main one with the web app or the local pages,
// and the 64-pixel accounts column at the left while there are two accounts or more), the title, what a
// new page status changes, showing, hiding and the join page. The web views are made when first needed:
// the main one when the window first shows (or the join page first opens), the column when a status lists
// two accounts or more while the window shows; until then the window keeps the status for them. Runs on
// the main thread; the native window and web views (WebKitGTK, or a test's fake) sit behind
// `WindowNative`. Failures are logged and the operation goes on with its next step.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/page_bridge.hpp"
#include "shell/page_handlers.hpp"

namespace tarnix {

inline constexpr std::string_view WINDOW_TITLE = "Velmora";
inline constexpr std::string_view WINDOW_TITLE_WITH_ACCOUNT = "Velmora \u00b7 {}";
inline constexpr int WINDOW_INNER_WIDTH = 1280;
inline constexpr int WINDOW_INNER_HEIGHT = 840;
inline constexpr int WINDOW_MIN_INNER_WIDTH = 720;
inline constexpr int WINDOW_MIN_INNER_HEIGHT = 520;
inline constexpr double RAIL_WIDTH = 64.0;
// What the pages' bridge reports as the system it runs on.
inline constexpr std::string_view PAGE_OS = "linux";

// A rectangle in logical pixels (physical pixels divided by the window's scale factor).
struct ViewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ViewBounds&) const = default;
};

// What a script run in a page is for, named when the page fails to run it.
enum class PageScript { Status, JoinError };
std::string_view page_script_purpose(PageScript script);

// One web view inside the window.
class WebViewNative {
 public:
  virtual ~WebViewNative() = default;
  virtual Status load(std::string_view address) = 0;
  virtual Status reload() = 0;
  // Runs a script in the page without waiting for its result; a failure the page reports later is logged
  // with the script's purpose.
  virtual Status run_script(std::string_view script, PageScript purpose) = 0;
  // Runs the reply to ticket request `id` in the document that asked for it, and in no other: not after
  // the view has moved on to another page, nor on another origin.
  virtual Status run_reply_script(std::uint64_t id, std::string_view script) = 0;
  virtual Status set_visible(bool visible) = 0;
  virtual Status place(const ViewBounds& bounds) = 0;
  virtual Status take_focus() = 0;
};

// The top-level window, made hidden, and its two web views, made only when first asked for: each holds a
// web process of its own, which costs more memory than the rest of the program.
class WindowNative {
 public:
  virtual ~WindowNative() = default;
  // The web views made so far (null before).
  virtual WebViewNative* main_view() = 0;
  virtual WebViewNative* rail_view() = 0;
  // Make the web view when it does not exist yet. The main view is made visible inside the window, the rail
  // hidden; neither has loaded anything.
  virtual WebViewNative& make_main_view() = 0;
  virtual WebViewNative& make_rail_view() = 0;
  virtual Status set_title(std::string_view title) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // Restores the window when it is minimised.
  virtual void unminimise() = 0;
  // Gives the window the keyboard focus and brings it to the front when it is visible, not minimised and
  // not already in front.
  virtual void bring_to_front() = 0;
  // The inner size in logical pixels.
  virtual ViewBounds inner_size() const = 0;
};

class MainWindow {
 public:
  // `status` is the record the web views' handlers read; `open_outside` hands a link to the browser.
  MainWindow(std::unique_ptr<WindowNative> native, std::shared_ptr<SharedPageStatus> status,
             std::function<void(const std::string&)> open_outside);

  void show();                   // UiEvent::Raise
  void hide();                   // the window's close request: the program runs on
  void layout();                 // the window was resized
  void apply_page_status(const PageStatus& status);  // UiEvent::SetStatus
  void load_home_page(const PageStatus& status);
  void reload();                 // UiEvent::ReloadPage
  void open_join_page();         // UiEvent::OpenJoinPage
  void tell_join_error(std::string_view text);       // UiEvent::JoinError
  void send_page_reply(std::uint64_t id, const PageResult& result);  // UiEvent::PageReply
  void open_outside_and_go_home(const std::string& link);           // UiEvent::OpenOutside
  // The main web view shows a new page at `address`: a load's answer, or a page brought back from the
  // back/forward cache, which asks nothing before it shows. One the window does not show for the current
  // status gives way to the home page.
  void main_page_committed(std::string_view address);

  const std::optional<PageStatus>& kept_status() const { return kept_status_; }
  bool join_page_shown() const { return join_page_shown_; }
  WindowNative& native() { return *native_; }

 private:
  void run_page_script(WebViewNative* view, std::string_view script, PageScript purpose);
  bool rail_wanted() const;
  // Makes the main web view when it is missing; true when it was made now (it shows nothing yet).
  bool make_main_view_if_missing();
  // The rail, made (and its page loaded) when it is missing.
  WebViewNative& rail_view_made();
  // Brings the window up with the web views it needs: every step of showing but the choice of page.
  void present();

  std::unique_ptr<WindowNative> native_;
  std::shared_ptr<SharedPageStatus> status_;
  std::function<void(const std::string&)> open_outside_;
  std::optional<PageStatus> kept_status_;
  bool join_page_shown_ = false;
};

}  // namespace tarnix
