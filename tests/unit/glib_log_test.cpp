// GLib's log (GTK's and WebKit's among it) as it reaches the program's log.
#include "app/glib_log.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app_test_support.hpp"
#include "core/outside_text.hpp"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

TEST(GlibLog, MessagesAreQuotedAsOutsideText) {
  forward_glib_log();
  LogCapture log;
  // GTK repeats a label's text in its warnings, and a label can show what a server or a page gave.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "Failed to set text '%s' from markup",
        "x\x1b]0;owned\x07\x1b[2J\rINFO forged\n\xe2\x80\xae"
        "end");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "%s", std::string(2000, 'a').c_str());
  EXPECT_THAT(log.take(),
              ElementsAre("WARN glib::gtk: Failed to set text "
                          "'x\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\rINFO forged\\n\\u{202e}end' from markup",
                          "INFO glib::webkit: " + std::string(OUTSIDE_TEXT_MAX_CHARS, 'a') + "\xe2\x80\xa6"));
}

}  // namespace
}  // namespace tarnix
