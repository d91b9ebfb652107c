#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

std::vector<std::string> g_lines;

void keep(LogLevel level, std::string_view target, std::string_view text) {
  g_lines.push_back(fmt::format("{} {} {}", log_level_name(level), target, text));
}

TEST(Log, LinesPassTheLevelToTheSink) {
  g_lines.clear();
  set_log_sink(keep);
  set_log_level(LogLevel::Info);
  log_info(LOG_NET, "connecting to {}", "wss://example.org/desktop");
  log_debug(LOG_NET, "sending {}", "hello");
  set_log_level(LogLevel::Debug);
  log_debug(LOG_NET, "sending {}", "ping");
  set_log_sink(nullptr);
  set_log_level(LogLevel::Info);
  EXPECT_EQ(g_lines,
            (std::vector<std::string>{"INFO tarnix_desktop::net connecting to wss://example.org/desktop",
                                      "DEBUG tarnix_desktop::net sending ping"}));
}

}  // namespace
}  // namespace tarnix
