#pragma once
// Driving real web views from a test on the GTK main thread: pumping the main loop until something
// holds, and running scripts in a page.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tarnix::testing {

// Turns the main loop until `done` holds; false when `limit` passed first.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

inline std::string view_address(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

inline bool loaded(WebKitWebView* view, const std::string& address) {
  return !webkit_web_view_is_loading(view) && view_address(view) == address;
}

// Runs a script in the page and gives its result as text ("" for undefined or an error).
inline std::string eval(WebKitWebView* view, const std::string& script) {
  struct Answer {
    bool done = false;
    std::string text;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_string(value);
            a->text = text ? text : "";
            g_free(text);
          }
          g_object_unref(value);
        }
        a->done = true;
      },
      &answer);
  EXPECT_TRUE(pump_until([&] { return answer.done; })) << script;
  return answer.text;
}

}  // namespace tarnix::testing
