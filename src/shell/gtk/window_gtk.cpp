#include "shell/gtk/window_gtk.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/identity.hpp"
#include "base/log.hpp"
#include "core/icon.hpp"
#include "core/navigation.hpp"
#include "core/outside_text.hpp"
#include "core/page_bridge.hpp"
#include "shell/gtk/glib_text.hpp"
#include "shell/gtk/page_guard_gtk.hpp"
#include "shell/outside_open_limit.hpp"
#include "shell/page_guard_protocol.hpp"

namespace tarnix {
namespace {

// The page bridge's forwarder. It runs in a script world of its own, which the page cannot reach: it
// takes each request the init script dispatches on the top document and hands it over together with the
// address of the document that sent it and the key the page guard gave that document (tarnixDocument,
// page_guard_protocol.hpp). Only text is forwarded.
constexpr const char* BRIDGE_WORLD = "tarnix-bridge";
constexpr const char* BRIDGE_HANDLER = "tarnixBridge";
constexpr const char* FORWARDER_SCRIPT = R"js((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.tarnixBridge;
  var key = typeof tarnixDocument === 'string' ? tarnixDocument : '';
  document.addEventListener('velmora-desktop-message', function (event) {
    if (typeof event.detail !== 'string') return;
    handler.postMessage([String(document.location.href), event.detail, key]);
  }, true);
})();)js";

// One web view and the handlers it was given; owned by the window, alive as long as the view.
struct ViewHandlers {
  PageServices services;
  PageMessageHandler messages;
  bool main = false;
  std::optional<DownloadHandlers> downloads;
  // The downloads whose end is still to come, each with a reference of ours.
  std::vector<WebKitDownload*> running;

  ViewHandlers(PageServices s, bool is_main, std::function<DownloadFolders()> folders)
      : services(limited(std::move(s), is_main)), messages(services), main(is_main) {
    if (is_main) downloads.emplace(services, std::move(folders));
  }

  // Whatever the main view's pages hand to the browser shares one limit.
  static PageServices limited(PageServices s, bool is_main) {
    if (is_main) s.open_outside = limit_outside_opens(std::move(s.open_outside), s.now);
    return s;
  }
};

// The end of a script run in a page. Its failure is the page's to report: the page's words are quoted by the
// rule for outside text, so that they cannot forge a log line. (Ticket replies go through the page guard,
// which never repeats the page's words: they could hold the ticket.)
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  const auto purpose = static_cast<PageScript>(GPOINTER_TO_INT(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (!error) return;
  try {
    log_warn(LOG_WINDOW, "the window's page could not run the {} script: {}", page_script_purpose(purpose),
             quote_outside_literal(error->message ? error->message : ""));
  } catch (...) {
  }
  g_error_free(error);
}

class GtkWebView final : public WebViewNative {
 public:
  GtkWebView(WebKitWebView* view, GtkWidget* holder, ViewHandlers& handlers, PageGuardGtk& guard)
      : view_(view), holder_(holder), handlers_(handlers), guard_(guard) {}

  Status load(std::string_view address) override {
    // The page guard judges the new page by the web app's address of this moment.
    guard_.tell_web_app();
    webkit_web_view_load_uri(view_, std::string(address).c_str());
    return Ok{};
  }
  Status reload() override {
    webkit_web_view_reload(view_);
    return Ok{};
  }
  Status run_script(std::string_view script, PageScript purpose) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &on_script_done,
                                        GINT_TO_POINTER(static_cast<int>(purpose)));
    return Ok{};
  }
  Status run_reply_script(std::uint64_t id, std::string_view script) override {
    const std::optional<std::string> document = ticket_reply_document(
        handlers_.messages.take_ticket_asker(id), current_web_address(*handlers_.services.status));
    if (!document) {
      return Error(fmt::format("no page of the web app waits for the reply to ticket request {}", id));
    }
    guard_.send_reply(view_, *document, std::string(script));
    return Ok{};
  }
  Status set_visible(bool visible) override {
    if (visible) {
      gtk_widget_show(GTK_WIDGET(view_));
    } else {
      gtk_widget_hide(GTK_WIDGET(view_));
    }
    return Ok{};
  }
  Status place(const ViewBounds& b) override {
    const auto px = [](double v) { return static_cast<gint>(v < 0 ? 0 : v + 0.5); };
    gtk_layout_move(GTK_LAYOUT(holder_), GTK_WIDGET(view_), px(b.x), px(b.y));
    gtk_widget_set_size_request(GTK_WIDGET(view_), px(b.width), px(b.height));
    return Ok{};
  }
  Status take_focus() override {
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return Ok{};
  }

  WebKitWebView* view() const { return view_; }

 private:
  WebKitWebView* view_;
  GtkWidget* holder_;
  ViewHandlers& handlers_;
  PageGuardGtk& guard_;
};

// --- the handlers, as WebKitGTK calls them ---

std::string request_address(WebKitURIRequest* request) {
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Navigations. WebKitGTK asks here for every frame's navigations and cannot tell a frame's from the
// page's: the main view lets them all go on, and the page guard, which sees frames, refuses in the web
// process, before its request leaves, each navigation of the main frame to a page the window does not
// show (the window then opens it outside); frames navigate as their pages make them. An answer for the
// main frame from a page the window does not show (which the guard would have refused) is cancelled.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string address = request_address(webkit_navigation_action_get_request(action));
        if (!handlers->main) {
          if (on_rail_navigation(address)) {
            webkit_policy_decision_use(decision);
          } else {
            webkit_policy_decision_ignore(decision);
          }
          return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string address = request_address(webkit_navigation_action_get_request(action));
        if (handlers->main) on_new_window_open_outside(handlers->services, address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (handlers->main && webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          const std::string address = request_address(webkit_response_policy_decision_get_request(response));
          if (!on_main_navigation(handlers->services, address)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
        }
        // What the view cannot show is a download.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_download(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

// The main view lets pages use the microphone and the camera without asking; everything else gets the
// web view's own handling.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) ||
        webkit_user_media_permission_is_for_video_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  return FALSE;
}

// A page of another site that could not be reached: the browser tries it (and tells what went wrong), and
// the view keeps its page instead of showing an error page. A load stopped here shows nothing either.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* address, GError* error, gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  try {
    const std::string text = address ? address : "";
    // A navigation the page guard refused: it has told the window already.
    if (text.starts_with(page_guard::REFUSED_ADDRESS)) return TRUE;
    if (!navigation_allowed(text, current_web_address(*handlers->services.status), LOCAL_ORIGIN)) {
      handlers->services.open_outside(text);
      return TRUE;
    }
  } catch (...) {
  }
  return FALSE;
}

// A script's window.open comes here without a new-window decision first: the same rule, and no second
// window, ever.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  try {
    if (handlers->main && action) {
      on_new_window_open_outside(handlers->services,
                                 request_address(webkit_navigation_action_get_request(action)));
    }
  } catch (...) {
  }
  return nullptr;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  try {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_array(value)) return;
    JSCValue* source = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* body = jsc_value_object_get_property_at_index(value, 1);
    JSCValue* document = jsc_value_object_get_property_at_index(value, 2);
    if (source && body && jsc_value_is_string(source) && jsc_value_is_string(body)) {
      const std::string source_text = take_text(jsc_value_to_string(source));
      const std::string body_text = take_text(jsc_value_to_string(body));
      const std::string document_text =
          document && jsc_value_is_string(document) ? take_text(jsc_value_to_string(document)) : "";
      handlers->messages.on_page_message(source_text, body_text, document_text);
    }
    if (source) g_object_unref(source);
    if (body) g_object_unref(body);
    if (document) g_object_unref(document);
  } catch (...) {
  }
}

void on_local_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* status = static_cast<SharedPageStatus*>(data);
  try {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    LocalPageResponse page = serve_page(*status, uri ? uri : "");
    auto* body = new std::string(std::move(page.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be made");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// --- downloads ---

constexpr const char* DOWNLOAD_ADDRESS_KEY = "tarnix-download-address";
constexpr const char* DOWNLOAD_FAILED_KEY = "tarnix-download-failed";
constexpr const char* DOWNLOAD_CANCELLED_KEY = "tarnix-download-cancelled";

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  const std::string address = request_address(webkit_download_get_request(download));
  g_object_set_data_full(G_OBJECT(download), DOWNLOAD_ADDRESS_KEY, g_strdup(address.c_str()), g_free);
  std::optional<std::string> path;
  try {
    path = handlers->downloads->on_download_started(address, suggested ? suggested : "");
  } catch (...) {
  }
  if (!path) {
    g_object_set_data(G_OBJECT(download), DOWNLOAD_CANCELLED_KEY, GINT_TO_POINTER(1));
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), DOWNLOAD_FAILED_KEY, GINT_TO_POINTER(1));
}

void forget_download(WebKitDownload* download, gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  auto& running = handlers->running;
  const auto it = std::find(running.begin(), running.end(), download);
  if (it == running.end()) return;
  running.erase(it);
  g_object_unref(download);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* handlers = static_cast<ViewHandlers*>(data);
  // A download cancelled here at its start was refused or went to the browser: nothing to tell.
  if (g_object_get_data(G_OBJECT(download), DOWNLOAD_CANCELLED_KEY)) {
    forget_download(download, data);
    return;
  }
  const auto* address = static_cast<const char*>(g_object_get_data(G_OBJECT(download), DOWNLOAD_ADDRESS_KEY));
  const bool ok = g_object_get_data(G_OBJECT(download), DOWNLOAD_FAILED_KEY) == nullptr;
  std::optional<std::string> path;
  if (const gchar* destination = webkit_download_get_destination(download); destination && *destination) {
    path = destination;
  }
  try {
    handlers->downloads->on_download_finished(address ? address : "", std::move(path), ok);
  } catch (...) {
  }
  forget_download(download, data);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);

class GtkMainWindow final : public WindowNative {
 public:
  explicit GtkMainWindow(GtkWindowSetup setup) : setup_(std::move(setup)) {}

  ~GtkMainWindow() override {
    // The guard lets go of the views while they live.
    guard_.reset();
    if (resize_pending_) g_source_remove(resize_pending_);
    if (main_) g_signal_handlers_disconnect_by_data(main_->view(), this);
    // Downloads still running end with the window: nobody is left to hear of them.
    if (main_handlers_) {
      for (WebKitDownload* download : std::exchange(main_handlers_->running, {})) {
        g_signal_handlers_disconnect_by_data(download, main_handlers_.get());
        webkit_download_cancel(download);
        g_object_unref(download);
      }
    }
    if (context_) g_signal_handlers_disconnect_by_data(context_, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    if (context_) g_object_unref(context_);
  }

  Status make() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(WINDOW_TITLE).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_INNER_WIDTH, WINDOW_INNER_HEIGHT);
    GdkGeometry least{};
    least.min_width = WINDOW_MIN_INNER_WIDTH;
    least.min_height = WINDOW_MIN_INNER_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &least, GDK_HINT_MIN_SIZE);
    set_icon();
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);

    // The views are placed by hand; a layout asks for no size of its own, so the window can shrink to
    // its least size whatever the views were given.
    holder_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window_), holder_);
    gtk_widget_show(holder_);
    g_signal_connect(holder_, "size-allocate", G_CALLBACK(&GtkMainWindow::on_size_allocate), this);

    return Ok{};
  }

  WebViewNative* main_view() override { return main_.get(); }
  WebViewNative* rail_view() override { return rail_.get(); }

  WebViewNative& make_main_view() override {
    if (main_) return *main_;
    const ViewBounds size = inner_size();
    main_handlers_ = std::make_unique<ViewHandlers>(setup_.services, true, setup_.download_folders);
    WebKitWebView* main = make_view(*main_handlers_);
    g_signal_connect(main, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
    g_signal_connect(main, "load-failed", G_CALLBACK(&on_load_failed), main_handlers_.get());
    g_signal_connect(main, "load-changed", G_CALLBACK(&GtkMainWindow::on_main_load_changed), this);
    main_ = std::make_unique<GtkWebView>(main, holder_, *main_handlers_, *guard_);
    guard_->watch_refusals(main, [handlers = main_handlers_.get()](const std::string& address) {
      (void)on_main_navigation(handlers->services, address);
    });
    gtk_layout_put(GTK_LAYOUT(holder_), GTK_WIDGET(main), 0, 0);
    (void)main_->place(ViewBounds{0, 0, size.width, size.height});
    gtk_widget_show(GTK_WIDGET(main));
    return *main_;
  }

  WebViewNative& make_rail_view() override {
    if (rail_) return *rail_;
    const ViewBounds size = inner_size();
    rail_handlers_ = std::make_unique<ViewHandlers>(setup_.services, false, nullptr);
    WebKitWebView* rail = make_view(*rail_handlers_);
    rail_ = std::make_unique<GtkWebView>(rail, holder_, *rail_handlers_, *guard_);
    gtk_layout_put(GTK_LAYOUT(holder_), GTK_WIDGET(rail), 0, 0);
    (void)rail_->place(ViewBounds{0, 0, RAIL_WIDTH, size.height});
    return *rail_;
  }

  Status set_title(std::string_view title) override {
    gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    return Ok{};
  }
  void show() override { gtk_widget_show(window_); }
  void hide() override { gtk_widget_hide(window_); }
  bool visible() const override { return gtk_widget_get_visible(window_); }
  void unminimise() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void bring_to_front() override {
    if (!gtk_widget_get_visible(window_) || gtk_window_is_active(GTK_WINDOW(window_))) return;
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED)) return;
    gtk_window_present(GTK_WINDOW(window_));
  }
  ViewBounds inner_size() const override {
    if (gtk_widget_get_realized(holder_)) {
      return ViewBounds{0, 0, static_cast<double>(gtk_widget_get_allocated_width(holder_)),
                        static_cast<double>(gtk_widget_get_allocated_height(holder_))};
    }
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return ViewBounds{0, 0, static_cast<double>(width), static_cast<double>(height)};
  }

  GtkWindowWidgets widgets() const {
    return {window_, main_ ? main_->view() : nullptr, rail_ ? rail_->view() : nullptr};
  }

  void download_started(WebKitDownload* download) {
    // Only the main view saves files; the accounts column shows nothing that could start one.
    if (!main_ || webkit_download_get_web_view(download) != main_->view()) {
      webkit_download_cancel(download);
      return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination),
                     main_handlers_.get());
    g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), main_handlers_.get());
    main_handlers_->running.push_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
    g_signal_connect(download, "finished", G_CALLBACK(&tarnix::on_download_finished), main_handlers_.get());
  }

 private:
  // The web context both views share, made with the first of them: WebKit sets up its graphics and its
  // memory watch when a context is made, which a window that never shows does not need.
  void make_web_context() {
    if (context_) return;
    gpu_ = gpu_render_node_available("/dev/dri");
    WebKitWebsiteDataManager* data = nullptr;
    if (setup_.data_folder) {
      const std::string base = (*setup_.data_folder / "data").string();
      const std::string cache = (*setup_.data_folder / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, std::string(LOCAL_SCHEME).c_str(),
                                           &on_local_page_request, setup_.services.status.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(LOCAL_SCHEME).c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(&on_download_started), this);
    guard_ = std::make_unique<PageGuardGtk>(context_, setup_.services.status, BRIDGE_WORLD);
  }

  WebKitWebView* make_view(ViewHandlers& handlers) {
    make_web_context();
    const std::string init = init_script(APP_VERSION, PAGE_OS);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* page_side =
        webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_side);
    webkit_user_script_unref(page_side);
    WebKitUserScript* forwarder = webkit_user_script_new_for_world(
        FORWARDER_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        BRIDGE_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, forwarder);
    webkit_user_script_unref(forwarder);
    webkit_user_content_manager_register_script_message_handler_in_world(content, BRIDGE_HANDLER,
                                                                         BRIDGE_WORLD);
    g_signal_connect(content, (std::string("script-message-received::") + BRIDGE_HANDLER).c_str(),
                     G_CALLBACK(&on_script_message), &handlers);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Without a graphics processor, WebKit's accelerated drawing runs on one emulated in software: the same
    // pictures, slower, and about 90 MB more in each web process. WebKit then draws on the CPU itself.
    if (!gpu_) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A script's window.open must reach the new-window decision (which sends it to the browser) rather
    // than be dropped by the pop-up blocker.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), &handlers);
    g_signal_connect(view, "create", G_CALLBACK(&on_create), &handlers);
    return view;
  }

  void set_icon() {
    const IconPicture picture = draw_status_icon(1);
    GBytes* bytes = g_bytes_new(picture.data(), picture.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(SIZE),
                                                static_cast<int>(SIZE), static_cast<int>(SIZE * 4));
    g_bytes_unref(bytes);
    if (!icon) return;
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->setup_.on_close_request) self->setup_.on_close_request();
    return TRUE;  // closing hides; the program runs on
  }

  // Also for a page brought back from the back/forward cache, which gets no response decision.
  static void on_main_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || !self->setup_.on_main_page_committed) return;
    try {
      const gchar* address = webkit_web_view_get_uri(view);
      self->setup_.on_main_page_committed(address ? address : "");
    } catch (...) {
    }
  }

  static void on_size_allocate(GtkWidget*, GdkRectangle* area, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (area->width == self->last_width_ && area->height == self->last_height_) return;
    self->last_width_ = area->width;
    self->last_height_ = area->height;
    // Placing the views asks for a new layout: not from inside this one.
    if (self->resize_pending_) return;
    self->resize_pending_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkMainWindow*>(data);
          self->resize_pending_ = 0;
          if (self->setup_.on_resize) self->setup_.on_resize();
          return G_SOURCE_REMOVE;
        },
        self);
  }

  GtkWindowSetup setup_;
  GtkWidget* window_ = nullptr;
  GtkWidget* holder_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool gpu_ = false;
  std::unique_ptr<PageGuardGtk> guard_;
  std::unique_ptr<ViewHandlers> main_handlers_;
  std::unique_ptr<ViewHandlers> rail_handlers_;
  std::unique_ptr<GtkWebView> main_;
  std::unique_ptr<GtkWebView> rail_;
  int last_width_ = -1;
  int last_height_ = -1;
  guint resize_pending_ = 0;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<GtkMainWindow*>(data)->download_started(download);
}

}  // namespace

Result<std::unique_ptr<WindowNative>> make_gtk_window(GtkWindowSetup setup) {
  auto window = std::make_unique<GtkMainWindow>(std::move(setup));
  if (Status made = window->make(); !made) return made.error();
  return std::unique_ptr<WindowNative>(std::move(window));
}

GtkWindowWidgets gtk_window_widgets(WindowNative& window) {
  return static_cast<GtkMainWindow&>(window).widgets();
}

bool gpu_render_node_available(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

DownloadFolders desktop_download_folders() {
  DownloadFolders folders;
  if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads && *downloads) {
    folders.downloads = std::filesystem::path(downloads);
  }
  if (const gchar* home = g_get_home_dir(); home && *home) folders.home = std::filesystem::path(home);
  folders.temporary = std::filesystem::path(g_get_tmp_dir());
  return folders;
}

}  // namespace tarnix
