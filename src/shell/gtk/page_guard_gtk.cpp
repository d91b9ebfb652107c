/*
 * Finds the folder of the page guard's library, points the web context at it, and wires the GLib
 * signals that carry data between the window and the guard in each web process. When a web process
 * starts, on_initialize hands it the local origin, the bridge world and the web app's current
 * address. tell_web_app sends later changes of that address to all extensions. Refusals come in as
 * user messages on each watched view and go to that view's callback, while ticket replies go out
 * per view and their answers are only logged. The destructor disconnects every handler that was
 * given this object or a watch's callback as data.
 */
#include "shell/gtk/page_guard_gtk.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "shell/page_guard_protocol.hpp"

namespace tarnix {
namespace {

// The error_code overload makes a missing or unreadable folder count as no library instead of
// throwing.
bool holds_library(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_regular_file(folder / page_guard::LIBRARY_FILE, error);
}

// Only the guard's refusal message is claimed with TRUE; any other name returns FALSE so other
// handlers still see it. A parameter that is not a string is dropped without calling back, and
// anything the callback throws is swallowed so it never unwinds through the signal emission.
gboolean on_view_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  try {
    if (g_strcmp0(webkit_user_message_get_name(message), page_guard::REFUSED_MESSAGE) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
      static_cast<std::function<void(const std::string&)>*>(data)->operator()(
          g_variant_get_string(parameters, nullptr));
    }
  } catch (...) {
  }
  return TRUE;
}

// Completion of send_reply: the page answers with a pair saying whether the script ran and, if
// not, why. A failed send, an unreadable answer or ran=false each end in a warning and nothing
// more.
void on_reply_sent(GObject* source, GAsyncResult* result, gpointer) {
  try {
    GError* error = nullptr;
    WebKitUserMessage* answer =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!answer) {
      log_warn(LOG_WINDOW, "the window's page could not be told: {}", error ? error->message : "no answer");
      if (error) g_error_free(error);
      return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(answer);
    gboolean ran = FALSE;
    const gchar* failure = "";
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
      // The "&s" form borrows the string from the answer's parameters, so `failure` is used before
      // the answer is unreffed below.
      g_variant_get(parameters, "(b&s)", &ran, &failure);
    } else {
      failure = "the page's answer could not be read";
    }
    if (!ran) log_warn(LOG_WINDOW, "the window's page could not be told: {}", failure);
    g_object_unref(answer);
  } catch (...) {
  }
}

}  // namespace

// Starts from the program file itself (/proc/self/exe), not the working directory. For
// /usr/bin/tarnix it tries /usr/bin/web-extensions, then /usr/lib/tarnix-desktop/web-extensions
// after normalizing the "..".
std::optional<std::filesystem::path> web_extensions_folder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const std::filesystem::path beside = program.parent_path() / "web-extensions";
  if (holds_library(beside)) return beside;
  const std::filesystem::path installed =
      (program.parent_path() / ".." / "lib" / "tarnix-desktop" / "web-extensions").lexically_normal();
  if (holds_library(installed)) return installed;
#ifdef TARNIX_BUILD_TREE
  // Only a program of the build tree may use the build tree's library, never an installed one.
  const std::filesystem::path tree{TARNIX_BUILD_TREE};
  // std::mismatch compares path components, and reaching the tree's end means the whole build tree
  // prefixes the program's path. A build tree of /src/build matches /src/build/tests/t but not
  // /usr/bin/t.
  const auto [end, unused] = std::mismatch(tree.begin(), tree.end(), program.begin(), program.end());
  if (end == tree.end() && holds_library(TARNIX_BUILD_WEB_EXTENSIONS)) {
    return std::filesystem::path(TARNIX_BUILD_WEB_EXTENSIONS);
  }
#endif
  return std::nullopt;
}

PageGuardGtk::PageGuardGtk(WebKitWebContext* context, std::shared_ptr<SharedPageStatus> status,
                           std::string bridge_world)
    : context_(context), status_(std::move(status)), bridge_world_(std::move(bridge_world)) {
  const std::optional<std::filesystem::path> folder = web_extensions_folder();
  // Without a folder the context is left unchanged and on_initialize is never connected, so no web
  // process gets the guard.
  if (!folder) {
    log_warn(LOG_WINDOW,
             "the window's page guard ({}) is missing: pages of other sites are requested in the window "
             "before they open in the browser, and the web app's sign-in tickets cannot reach it",
             page_guard::LIBRARY_FILE);
    return;
  }
  webkit_web_context_set_web_extensions_directory(context_, folder->c_str());
  g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(&PageGuardGtk::on_initialize), this);
}

void PageGuardGtk::on_initialize(WebKitWebContext* context, gpointer data) {
  // Each new web process starts with what is true at that moment; later changes reach it by message.
  auto* self = static_cast<PageGuardGtk*>(data);
  try {
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new(page_guard::INIT_FORMAT, std::string(LOCAL_ORIGIN).c_str(),
                               self->bridge_world_.c_str(), current_web_address(*self->status_).c_str()));
  } catch (...) {
  }
}

// Handlers are found by their data pointer: this for the context's handler, and each watch's
// callback for its view's. This leaves no handler pointing into a destroyed guard, so the views
// are still expected to be alive here.
PageGuardGtk::~PageGuardGtk() {
  g_signal_handlers_disconnect_by_data(context_, this);
  for (const std::unique_ptr<Watch>& watch : watches_) {
    g_signal_handlers_disconnect_by_data(watch->view, &watch->refused);
  }
}

// The message carries the address as read at this moment, so it has to be sent again after each
// change of address.
void PageGuardGtk::tell_web_app() {
  webkit_web_context_send_message_to_all_extensions(
      context_, webkit_user_message_new(page_guard::WEB_APP_MESSAGE,
                                        g_variant_new_string(current_web_address(*status_).c_str())));
}

void PageGuardGtk::watch_refusals(WebKitWebView* view, std::function<void(const std::string&)> refused) {
  // Each Watch is allocated on its own so &watch->refused keeps its address when watches_ grows.
  // Watches are removed only when the guard is destroyed.
  auto watch = std::make_unique<Watch>(Watch{view, std::move(refused)});
  g_signal_connect(view, "user-message-received", G_CALLBACK(&on_view_message), &watch->refused);
  watches_.push_back(std::move(watch));
}

// No cancellable and no user data: the outcome is only looked at in on_reply_sent, which logs a
// failure.
void PageGuardGtk::send_reply(WebKitWebView* view, const std::string& document, const std::string& script) {
  webkit_web_view_send_message_to_page(
      view,
      webkit_user_message_new(page_guard::REPLY_MESSAGE,
                              g_variant_new("(ss)", document.c_str(), script.c_str())),
      nullptr, &on_reply_sent, nullptr);
}

}  // namespace tarnix
