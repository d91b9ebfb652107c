// The window's page guard: loaded by WebKit into each web process of the window. It refuses, before it
// leaves, any request that would show in a page's main frame what the window does not show, and tells
// the window, which opens it outside; frames navigate as their pages make them. It also gives each top
// document a key and runs a ticket reply only in the document with the key of the request.
//
// Nothing here may throw into WebKit: every callback catches at its top.
#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/page_guard_protocol.hpp"
#include "shell/page_guard_rules.hpp"

namespace tarnix::page_guard {
namespace {

// What this web process knows of the window; set at its start and on each message of the window.
struct Guard {
  std::string local;
  std::string app;
  WebKitScriptWorld* bridge = nullptr;
};

Guard& guard() {
  static Guard g;
  return g;
}

std::string text(const char* value) {
  return value ? value : "";
}

void tell_view(WebKitWebPage* page, const char* name, GVariant* parameters) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr,
                                       nullptr);
}

// The main-frame requests let out for the page, kept with the page from its first request on.
MainFrameRequests& main_frame_requests(WebKitWebPage* page) {
  constexpr const char* key = "tarnix-main-frame-requests";
  auto* sent = static_cast<MainFrameRequests*>(g_object_get_data(G_OBJECT(page), key));
  if (sent) return *sent;
  sent = new MainFrameRequests;
  g_object_set_data_full(G_OBJECT(page), key, sent,
                         [](gpointer data) { delete static_cast<MainFrameRequests*>(data); });
  return *sent;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer) {
  try {
    const std::string address = text(webkit_uri_request_get_uri(request));
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const std::string destination =
        text(headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr);
    const std::string page_address = text(webkit_web_page_get_uri(page));
    std::optional<std::string> from;
    if (redirected) from = text(webkit_uri_response_get_uri(redirected));
    const OutgoingRequest outgoing{address, destination, page_address,
                                   from ? std::optional<std::string_view>(*from) : std::nullopt};
    if (!refused_before_sending(outgoing, main_frame_requests(page), guard().app, guard().local)) {
      return FALSE;
    }
    webkit_uri_request_set_uri(request, REFUSED_ADDRESS);
    tell_view(page, REFUSED_MESSAGE, g_variant_new_string(address.c_str()));
  } catch (...) {
    // Refused all the same: a request that could not be judged does not leave.
    webkit_uri_request_set_uri(request, REFUSED_ADDRESS);
  }
  return FALSE;
}

void answer(WebKitUserMessage* message, bool ran, const std::string& failure) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(REPLY_MESSAGE, g_variant_new("(bs)", ran, failure.c_str())));
}

// The key of the document the main frame shows now, in the bridge's world ("" without one).
std::string document_key(WebKitFrame* frame) {
  std::string key;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, guard().bridge);
  if (!context) return key;
  JSCValue* value = jsc_context_get_value(context, DOCUMENT_KEY_GLOBAL);
  if (value && jsc_value_is_string(value)) {
    gchar* held = jsc_value_to_string(value);
    key = text(held);
    g_free(held);
  }
  if (value) g_object_unref(value);
  g_object_unref(context);
  return key;
}

// Runs the reply in the page's own world, all in one turn of this process, so that no other document
// can take the place of the one checked.
void run_reply(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    answer(message, false, "the reply could not be read");
    return;
  }
  const gchar* key = nullptr;
  const gchar* script = nullptr;
  g_variant_get(parameters, "(&s&s)", &key, &script);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame || !guard().bridge || !*key || document_key(frame) != key) {
    answer(message, false, "the page that asked for the ticket has gone");
    return;
  }
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* result = jsc_context_evaluate(context, script, -1);
  // The page's own error is not told: it may hold what the reply gave the page.
  std::string failure;
  if (jsc_context_get_exception(context)) {
    failure = "the reply's script failed in the page";
    jsc_context_clear_exception(context);
  }
  if (result) g_object_unref(result);
  g_object_unref(context);
  answer(message, failure.empty(), failure);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  try {
    if (g_strcmp0(webkit_user_message_get_name(message), REPLY_MESSAGE) != 0) return FALSE;
    run_reply(page, message);
  } catch (...) {
    answer(message, false, "the reply could not be run");
  }
  return TRUE;
}

gboolean on_window_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  try {
    if (g_strcmp0(webkit_user_message_get_name(message), WEB_APP_MESSAGE) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
      guard().app = text(g_variant_get_string(parameters, nullptr));
    }
  } catch (...) {
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(&on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
}

// Each new top document gets a key of its own, before any of its scripts runs.
void on_bridge_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  try {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    gchar* key = g_uuid_string_random();
    JSCValue* value = jsc_value_new_string(context, key);
    jsc_context_set_value(context, DOCUMENT_KEY_GLOBAL, value);
    g_object_unref(value);
    g_free(key);
    g_object_unref(context);
  } catch (...) {
  }
}

}  // namespace
}  // namespace tarnix::page_guard

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
  using namespace tarnix::page_guard;
  try {
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(INIT_FORMAT))) return;
    const gchar* local = nullptr;
    const gchar* world = nullptr;
    const gchar* app = nullptr;
    g_variant_get(data, "(&s&s&s)", &local, &world, &app);
    Guard& g = guard();
    g.local = local;
    g.app = app;
    g.bridge = webkit_script_world_new_with_name(world);
    g_signal_connect(g.bridge, "window-object-cleared", G_CALLBACK(&on_bridge_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(&on_window_message), nullptr);
  } catch (...) {
  }
}
