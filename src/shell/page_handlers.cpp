/*
 * Carries out what the window's web views ask. It serves local pages by request path, keeps
 * allowed top-level navigations in the view and hands the others to services.open_outside, checks
 * each page message against its sender's origin before acting on it, and places and reports
 * downloads. Ticket requests are kept with the asking document, so that take_ticket_asker and
 * ticket_reply_document can later bind the app's answer to that document. DownloadHandlers keeps
 * its pending downloads from on_download_started to on_download_finished, and every notification
 * title and body is cut to PAGE_NOTIFY_MAX_CHARS characters.
 */
#include "shell/page_handlers.hpp"

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/local_pages.hpp"
#include "core/menu_id.hpp"
#include "core/navigation.hpp"
#include "core/outside_text.hpp"
#include "core/overload.hpp"
#include "core/unicode_space.hpp"
#include "platform/open_link.hpp"

namespace tarnix {

namespace {

// The first `limit` characters of a text, never cutting one in two. A byte that is no UTF-8 character
// counts as one, so a broken address is still cut to a bounded length.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < limit && end < text.size(); ++count) {
    const Utf8Char c = decode_utf8_char(text.substr(end));
    // A zero length means no character could be read at that point; stepping one byte keeps the
    // count moving, so first_chars("héllo", 2) gives "hé", three bytes, and a broken byte uses up
    // one of the limit.
    end += c.length == 0 ? 1 : c.length;
  }
  return std::string(text.substr(0, end));
}

// The path of a request address, without its query and fragment; "/" when it has none.
std::string request_path(std::string_view address) {
  // Query and fragment are cut first, so a '/' inside either never counts as part of the path.
  address = address.substr(0, address.find_first_of("?#"));
  std::string_view path;
  const std::size_t separator = address.find("://");
  if (separator != std::string_view::npos) {
    const std::string_view rest = address.substr(separator + 3);
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) path = rest.substr(slash);
  } else {
    // Without "://", the path follows the first colon, and only when it starts with '/': "file:/a"
    // gives "/a", "about:blank" gives "/", and an address with no colon is taken whole.
    const std::size_t colon = address.find(':');
    const std::string_view rest = colon == std::string_view::npos ? address : address.substr(colon + 1);
    if (rest.starts_with('/')) path = rest;
  }
  return path.empty() ? std::string("/") : std::string(path);
}

// Which requests a page of each origin may make: the web app asks for tickets, our own pages sign in,
// join and switch accounts, and both may notify, open links and pair. Pages of any other origin get
// nothing.
bool page_may_send(OriginClass origin, const FromPage::Kind& kind) {
  // Each message kind has its own rule; an origin that is neither the web app nor a local page
  // gets false for all of them.
  const bool web_app = origin == OriginClass::WebApp;
  const bool local = origin == OriginClass::LocalPage;
  return std::visit(Overload{
                        [&](const FromPage::Ticket&) { return web_app; },
                        [&](const FromPage::Notify&) { return web_app || local; },
                        [&](const FromPage::Open&) { return web_app || local; },
                        [&](const FromPage::Pair&) { return web_app || local; },
                        [&](const FromPage::PairPage&) { return web_app || local; },
                        [&](const FromPage::CancelPairing&) { return web_app || local; },
                        [&](const FromPage::Join&) { return local; },
                        [&](const FromPage::Account&) { return local; },
                        [&](const FromPage::AddAccount&) { return local; },
                    },
                    kind);
}

// Wraps a menu id in the MenuClicked event that the page's pairing and account requests are
// forwarded as.
CoreEvent menu_clicked(MenuId::Kind id) {
  return CoreEvent{CoreEvent::MenuClicked{MenuId{std::move(id)}}};
}

}  // namespace

// A status without an app address gives "", which the callers pass on as the app argument of the
// origin, navigation and download checks.
std::string current_web_address(const SharedPageStatus& status) {
  return status.get().app.value_or("");
}

LocalPageResponse serve_page(const SharedPageStatus& status, std::string_view request_address) {
  // The status is copied once under its lock, so the page is filled from a single status even when
  // the window sets a new one meanwhile.
  const PageStatus copy = status.get();
  // The code is always 200: an unknown path still gets a page, never an error.
  return LocalPageResponse{200, "text/html; charset=utf-8", page_html(request_path(request_address), copy)};
}

void open_in_browser_later(const std::string& link, std::string_view log_target) {
  // The link is captured by copy because the caller's string may be gone before the thread runs;
  // log_target is a view, so what it points to must outlive the thread, as the LOG_WINDOW constant
  // does.
  const Status started = start_detached_thread("", [link, log_target] {
    try {
      const Status opened = open_in_default_browser(link);
      if (!opened) log_warn(log_target, "could not open {}: {}", quote_outside_text(link), opened.error());
    } catch (const std::exception& e) {
      // Nobody waits for this thread: what goes wrong on it ends here, not the program.
      log_warn(log_target, "could not open {}: {}", quote_outside_text(link), e.what());
    }
  });
  // A thread that could not start is reported here, on the caller's thread, in the same words as a
  // failure on it.
  if (!started) log_warn(log_target, "could not open {}: {}", quote_outside_text(link), started.error());
}

void open_outside(const std::string& link) {
  // Only links is_external_link accepts leave the program; anything else is logged at debug level
  // and dropped.
  if (!is_external_link(link)) {
    log_debug(LOG_WINDOW, "not opened outside the window: {}", quote_outside_text(link));
    return;
  }
  open_in_browser_later(link, LOG_WINDOW);
}

void forward_to_app(const Sender<CoreEvent>& app_events, CoreEvent event) {
  // The app's queue is unbounded: this never waits, so the main thread is never held up by the app. A
  // sending end is used up by nothing, but sending needs one of our own.
  Sender<CoreEvent> sender = app_events;
  // Any result other than Sent is taken as the app being gone; the event is not retried.
  if (sender.try_send(std::move(event)) != TrySend::Sent) {
    log_warn(LOG_WINDOW, "the app is gone: the window's request is dropped");
  }
}

bool on_main_navigation(const PageServices& services, std::string_view address) {
  // The app's address is read from the shared status at each navigation, so the check follows the
  // latest status the window set.
  if (navigation_allowed(address, current_web_address(*services.status), LOCAL_ORIGIN)) return true;
  // Returning false keeps the view's page; the address goes to services.open_outside instead of
  // the view.
  services.open_outside(std::string(address));
  return false;
}

bool on_rail_navigation(std::string_view address) {
  return rail_navigation_allowed(address, LOCAL_ORIGIN);
}

void on_new_window_open_outside(const PageServices& services, std::string_view address) {
  services.open_outside(std::string(address));
}

PageMessageHandler::PageMessageHandler(PageServices services) : services_(std::move(services)) {}

void PageMessageHandler::on_page_message(std::string_view source, std::string_view body,
                                         std::string_view document) {
  // A body that parse_page_message does not recognise is dropped before its origin is looked at.
  std::optional<FromPage> message = parse_page_message(body);
  if (!message) {
    log_debug(LOG_WINDOW, "the window's page sent something unknown");
    return;
  }
  // The sender's rights come from its document's address, compared with the app's address at this
  // moment rather than when the page loaded.
  const OriginClass origin =
      same_origin_as_server(source, current_web_address(*services_.status), LOCAL_ORIGIN);
  if (!page_may_send(origin, message->kind)) {
    log_warn(LOG_WINDOW, "ignored a request of a page that may not make it: {}", quote_outside_text(source));
    return;
  }
  std::visit(Overload{
                 [&](FromPage::Ticket& m) {
                   // Ids start at 1 in every page: the reply is bound to the document, not to the id.
                   if (ticket_askers_.size() >= TICKET_ASKERS_KEPT) ticket_askers_.pop_front();
                   // With 64 askers waiting, the oldest is dropped, and its reply later finds no
                   // asker; the same id from two pages is kept twice, and take_ticket_asker
                   // returns the older one.
                   ticket_askers_.push_back(TicketAsker{m.id, std::string(document), std::string(source)});
                   // The app gets only the id; the document and its address stay here until
                   // take_ticket_asker.
                   forward_to_app(services_.app_events, CoreEvent{CoreEvent::TicketRequested{m.id}});
                 },
                 [&](FromPage::Notify& m) {
                   // A notification within the interval of the last one shown is dropped, not
                   // delayed; the difference is cut to whole seconds, so with 2 s one 1.9 s later
                   // is dropped and one 2.0 s later is shown.
                   const auto now = services_.now();
                   if (last_notification_ && std::chrono::duration_cast<std::chrono::seconds>(
                                                 now - *last_notification_) < PAGE_NOTIFY_MIN_INTERVAL) {
                     return;
                   }
                   // Only a shown notification restarts the interval, so a page posting without
                   // pause still gets one through every two seconds.
                   last_notification_ = now;
                   services_.notify(first_chars(m.title, PAGE_NOTIFY_MAX_CHARS),
                                    first_chars(m.body, PAGE_NOTIFY_MAX_CHARS));
                 },
                 [&](FromPage::Open& m) { services_.open_outside(m.url); },
                 [&](FromPage::Pair&) { forward_to_app(services_.app_events, menu_clicked(MenuId::Pair{})); },
                 [&](FromPage::PairPage&) {
                   forward_to_app(services_.app_events, menu_clicked(MenuId::PairPage{}));
                 },
                 [&](FromPage::CancelPairing&) {
                   forward_to_app(services_.app_events, menu_clicked(MenuId::Cancel{}));
                 },
                 [&](FromPage::Join& m) {
                   forward_to_app(services_.app_events, menu_clicked(MenuId::Join{std::move(m.name)}));
                 },
                 [&](FromPage::Account& m) {
                   forward_to_app(services_.app_events, menu_clicked(MenuId::Account{std::move(m.name)}));
                 },
                 [&](FromPage::AddAccount&) {
                   forward_to_app(services_.app_events, menu_clicked(MenuId::AccountAdd{}));
                 },
             },
             message->kind);
}

// Erasing invalidates the iterator, which is why the loop returns right after it.
std::optional<TicketAsker> PageMessageHandler::take_ticket_asker(std::uint64_t id) {
  for (auto it = ticket_askers_.begin(); it != ticket_askers_.end(); ++it) {
    if (it->id != id) continue;
    TicketAsker asker = std::move(*it);
    ticket_askers_.erase(it);
    return asker;
  }
  return std::nullopt;
}

std::optional<std::string> ticket_reply_document(const std::optional<TicketAsker>& asker,
                                                 std::string_view app) {
  if (!asker || asker->document.empty()) return std::nullopt;
  // The asker's address is checked against the app's address passed in now, not the one when it
  // asked.
  if (same_origin_as_server(asker->address, app, LOCAL_ORIGIN) != OriginClass::WebApp) return std::nullopt;
  return asker->document;
}

bool download_name_taken(const std::filesystem::path& folder, const std::vector<PendingDownload>& pending,
                         std::string_view name) {
  const std::filesystem::path path = folder / std::filesystem::path(std::string(name));
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link at that name counts as taken even
  // when it points nowhere.
  const std::filesystem::file_status found = std::filesystem::symlink_status(path, error);
  // A path that cannot be looked at counts as free: the download's own failure tells the user then.
  if (!error && std::filesystem::exists(found)) return true;
  // Downloads still running are checked by their full path, so a name they claimed counts as taken
  // before its file appears.
  return pending_download_name_taken(pending, path.string());
}

DownloadHandlers::DownloadHandlers(PageServices services, std::function<DownloadFolders()> folders)
    : services_(std::move(services)), folders_(std::move(folders)) {}

std::optional<std::string> DownloadHandlers::on_download_started(std::string_view address,
                                                                 std::string_view proposed_path) {
  // The address decides first: OpenOutside hands it to the browser, Refuse drops it with a
  // warning, and only Save goes on to choose a file.
  switch (download_url_kind(address, current_web_address(*services_.status), LOCAL_ORIGIN)) {
    case DownloadKind::OpenOutside:
      services_.open_outside(std::string(address));
      return std::nullopt;
    case DownloadKind::Refuse:
      log_warn(LOG_WINDOW, "refused a download of {}",
               quote_outside_text(first_chars(address, DOWNLOAD_LOG_URL_CHARS)));
      return std::nullopt;
    case DownloadKind::Save:
      break;
  }

  const std::filesystem::path proposed{std::string(proposed_path)};
  // Only the last component is kept: a proposed "/tmp/x/report.pdf" gives "report.pdf".
  const std::string suggested = proposed.filename().string();

  // The page chooses the name at most, never the folder: the proposed path's folder is not used.
  const DownloadFolders candidates = folders_();
  std::filesystem::path folder;
  // Folders are tried in order, Downloads, then home, then temporary; an empty Downloads or home
  // path counts as missing.
  if (candidates.downloads && !candidates.downloads->empty()) {
    folder = *candidates.downloads;
  } else if (candidates.home && !candidates.home->empty()) {
    folder = *candidates.home;
  } else {
    folder = candidates.temporary;
  }

  std::error_code error;
  // A folder that cannot be made is only warned about; the download still goes ahead in it.
  std::filesystem::create_directories(folder, error);
  if (error) log_warn(LOG_WINDOW, "could not make {}: {}", folder.string(), error.message());

  const std::string name = sanitize_file_name(suggested);
  // free_download_name tries names built from the sanitized one and gives none when all are taken;
  // each try is checked on disk and against pending downloads, so two downloads started together
  // get different names.
  const std::optional<std::string> free_name = free_download_name(
      name, [&](const std::string& candidate) { return download_name_taken(folder, pending_, candidate); });
  if (!free_name) {
    log_warn(LOG_WINDOW, "refused a download of {}: every name like {} is taken in {}",
             quote_outside_text(first_chars(address, DOWNLOAD_LOG_URL_CHARS)), name, folder.string());
    return std::nullopt;
  }

  std::string destination = (folder / *free_name).string();
  // Recorded under its address, so on_download_finished can find its path and later downloads
  // avoid its name.
  add_pending_download(pending_, address, destination);
  log_info(LOG_WINDOW, "downloading {}", destination);
  return destination;
}

void DownloadHandlers::on_download_finished(std::string_view address, std::optional<std::string> path,
                                            bool ok) {
  std::optional<std::string> pending_path = take_pending_download(pending_, address);
  if (!pending_path && download_url_kind(address, current_web_address(*services_.status), LOCAL_ORIGIN) !=
                           DownloadKind::Save) {
    // One this program cancelled itself at its start: the user has seen the browser, or nothing.
    return;
  }

  std::optional<std::string> result_path;
  // The web view's path comes first; a missing or empty one falls back to the path chosen at
  // start.
  if (path && !path->empty()) {
    result_path = std::move(path);
  } else {
    result_path = std::move(pending_path);
  }

  std::optional<std::string> file_name;
  // Without any path the notice names the folder "Downloads"; "/home/u/Downloads/a.pdf" gives
  // "a.pdf" in "Downloads", and "/a.pdf" has an empty parent name, so "Downloads" stays.
  std::string folder_name = "Downloads";
  if (result_path) {
    const std::filesystem::path result{*result_path};
    file_name = result.filename().string();
    const std::string parent_name = result.parent_path().filename().string();
    if (!parent_name.empty()) folder_name = parent_name;
  }

  // Success logs the local path, or "?" without one; failure logs only the source address, cut to
  // a bounded length.
  if (ok) {
    log_info(LOG_WINDOW, "downloaded {}", result_path ? *result_path : std::string("?"));
  } else {
    log_warn(LOG_WINDOW, "a download failed: {}",
             quote_outside_text(first_chars(address, DOWNLOAD_LOG_URL_CHARS)));
  }

  const DownloadNotice notice = download_notice(
      file_name ? std::optional<std::string_view>(*file_name) : std::nullopt, folder_name, ok);
  services_.notify(first_chars(notice.title, PAGE_NOTIFY_MAX_CHARS),
                   first_chars(notice.body, PAGE_NOTIFY_MAX_CHARS));
}

}  // namespace tarnix
