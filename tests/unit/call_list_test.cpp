// What --list-calls prints.
#include "app/call_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

TEST(CallList, EachCallIsOneLineWhateverItsTitleAndFileName) {
  const std::vector<DetectedCall> calls = {
      {"zoom", "zoom", "Zoom Meeting", 41},
      // A browser's title is a web page's: it may try to end the line, clear the screen, retitle the terminal
      // or turn the rest of the line around. A file name can hold the same.
      {"browser", "chrome\x1b[2J\n",
       "page\x1b]0;owned\x07\x1b[2J\rslack\tSlack\tpid 1\tslack\t\n\xe2\x80\xae"
       "evil",
       42},
      {"teams", "teams", std::nullopt, 43},
  };
  EXPECT_EQ(call_list_text(calls),
            "zoom\tZoom\tpid 41\tzoom\tZoom Meeting\n"
            "browser\tBrowser\tpid 42\tchrome\\u{1b}[2J\\n\t"
            "page\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\rslack\\tSlack\\tpid 1\\tslack\\t\\n\\u{202e}evil\n"
            "teams\tMicrosoft Teams\tpid 43\tteams\t\n");
  EXPECT_EQ(call_list_text({}), "No calls going on.\n");
}

}  // namespace
}  // namespace tarnix
