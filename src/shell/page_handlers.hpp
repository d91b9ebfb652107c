#pragma once
// What the window's web views ask of the program while they run: the local pages served from memory, the
// messages pages post through the page bridge, which navigations stay in the window, which links go to the
// browser, and downloads. The web-view side (WebKitGTK, or a test's fake) calls these on the main thread;
// everything they need from outside comes in through `PageServices`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "core/downloads.hpp"
#include "core/page_bridge.hpp"
#include "core/state.hpp"

namespace tarnix {

inline constexpr std::string_view LOG_WINDOW = "tarnix_desktop::window::imp";

// The local pages are served from memory under this scheme. WebKitGTK gives a custom scheme its own
// origin (it cannot serve one under https); the scheme is registered as secure, so the pages may use what
// https pages may.
inline constexpr std::string_view LOCAL_SCHEME = "velmora";
// The sign-in page; "join" and "rail" below it are the join page and the accounts column.
inline constexpr std::string_view LOCAL_ORIGIN = "velmora://localhost/";

inline constexpr std::chrono::seconds PAGE_NOTIFY_MIN_INTERVAL{2};
inline constexpr std::size_t PAGE_NOTIFY_MAX_CHARS = 240;
inline constexpr std::size_t DOWNLOAD_LOG_URL_CHARS = 120;

// The page status the handlers read, replaced by the window with every new status. The lock is held only
// to copy in or out.
class SharedPageStatus {
 public:
  PageStatus get() const;
  void set(PageStatus status);

 private:
  mutable std::mutex mutex_;
  PageStatus status_;
};

// The web app's address, or "" when none is known.
std::string current_web_address(const SharedPageStatus& status);

// The answer to one request of the local scheme.
struct LocalPageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Every path gets a page: "/rail" the accounts column, "/join" the join page, anything else the sign-in
// page, each filled with the current status.
LocalPageResponse serve_page(const SharedPageStatus& status, std::string_view request_address);

// Opens the link in the default browser on a short-lived thread that nobody waits for (the browser may
// take its time); a failure is a warning under `log_target`.
void open_in_browser_later(const std::string& link, std::string_view log_target);

// Hands an external link (http, https, mailto) to the default browser on a short-lived thread that nobody
// waits for; any other link is only logged.
void open_outside(const std::string& link);

// What the handlers use of the rest of the program; the program passes the real ones, tests their fakes.
struct PageServices {
  std::shared_ptr<SharedPageStatus> status;
  Sender<CoreEvent> app_events;
  // `open_outside` in the program.
  std::function<void(const std::string& link)> open_outside;
  // `spawn_notification` in the program.
  std::function<void(std::string title, std::string body)> notify;
  // A monotonic clock, for the notification throttle.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Puts the event on the app's queue; when the app is gone, warns and drops it.
void forward_to_app(const Sender<CoreEvent>& app_events, CoreEvent event);

// The main web view's top-level navigations: true lets it go on; a page of another site opens in the
// browser instead and the view keeps its page.
bool on_main_navigation(const PageServices& services, std::string_view address);
// The rail's navigations: only below the local origin; nothing is ever opened.
bool on_rail_navigation(std::string_view address);
// A page of the main web view asked for a new window: it opens in the browser; the request is always denied.
void on_new_window_open_outside(const PageServices& services, std::string_view address);

// A ticket request still to be answered, and the document that made it.
struct TicketAsker {
  std::uint64_t id = 0;
  // The key the web process gave the document ("" when it gave none); only that document gets the reply.
  std::string document;
  // The document's address when it asked.
  std::string address;
};
// At most this many ticket requests wait for their replies; a newer one drops the oldest.
inline constexpr std::size_t TICKET_ASKERS_KEPT = 64;

// One web view's page messages (each web view has its own, with its own notification throttle).
class PageMessageHandler {
 public:
  explicit PageMessageHandler(PageServices services);
  // `source`: the address of the document that posted; `body`: the JSON text it posted; `document`: the
  // key of that document, kept with its ticket requests.
  void on_page_message(std::string_view source, std::string_view body, std::string_view document = {});
  // The oldest ticket request with this id, taken off the list; none when no page asked for it.
  std::optional<TicketAsker> take_ticket_asker(std::uint64_t id);

 private:
  PageServices services_;
  std::optional<std::chrono::steady_clock::time_point> last_notification_;
  std::deque<TicketAsker> ticket_askers_;
};

// The document a ticket reply may go to: the one that asked, while it has a key and its address is on
// the web app's origin (`app`) now. None otherwise: after a switch of account, or when nothing asked.
std::optional<std::string> ticket_reply_document(const std::optional<TicketAsker>& asker,
                                                 std::string_view app);

// The candidates for the folder downloads are saved in, looked up anew for each download.
struct DownloadFolders {
  std::optional<std::filesystem::path> downloads;  // the user's Downloads folder
  std::optional<std::filesystem::path> home;
  std::filesystem::path temporary;
};

// Whether `name` cannot be used in `folder`: something is there, or a running download writes there.
bool download_name_taken(const std::filesystem::path& folder, const std::vector<PendingDownload>& pending,
                         std::string_view name);

// The main web view's downloads (the rail has none): saved under a free name in the Downloads folder,
// opened in the browser, or refused; the user is told when one ends.
class DownloadHandlers {
 public:
  DownloadHandlers(PageServices services, std::function<DownloadFolders()> folders);
  // The path to write the download to, or none to cancel it. `proposed_path` is the web view's own
  // suggestion: only its last component counts, as the suggested name (may be empty).
  std::optional<std::string> on_download_started(std::string_view address, std::string_view proposed_path);
  // `path`: the file the web view reports, when it reports one.
  void on_download_finished(std::string_view address, std::optional<std::string> path, bool ok);
  const std::vector<PendingDownload>& pending() const { return pending_; }

 private:
  PageServices services_;
  std::function<DownloadFolders()> folders_;
  std::vector<PendingDownload> pending_;
};

}  // namespace tarnix
