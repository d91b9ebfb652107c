/*
 * Tests the logging setup: filter parsing by module target, the choice between the environment
 * variable and the default, line formatting, the choice of destination, opening and trimming the
 * log file, and routing app and GLib records into it. set_up_log changes process-wide state. Every
 * test that calls it resets the sink and level to Info afterwards and sets or clears the
 * environment variables first, so the tests do not depend on their order.
 */
#include "app/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "app_test_support.hpp"

namespace tarnix {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A filter text that does not parse fails the test, and the "off" filter is returned so the caller
// still gets a value.
LogFilter filter(std::string_view text) {
  auto parsed = LogFilter::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(*LogFilter::parse("off"));
}

// A target covers itself and paths below it after "::", but not a longer name with the same
// prefix, as tarnix_desktopx shows. The most specific matching target wins, and a bare level
// applies to unlisted targets. Without a bare level, unlisted targets are Off. Level names ignore
// case.
TEST(LogFilter, TargetsCoverTheirModulePaths) {
  const LogFilter detailed = filter(LOG_FILTER_DETAILED);
  EXPECT_EQ(detailed.level_for("tarnix_desktop"), LevelFilter::Debug);
  EXPECT_EQ(detailed.level_for("tarnix_desktop::net"), LevelFilter::Debug);
  EXPECT_EQ(detailed.level_for("tarnix_desktop_core"), LevelFilter::Debug);
  EXPECT_EQ(detailed.level_for("tarnix_desktopx"), LevelFilter::Info);
  EXPECT_EQ(detailed.level_for("libsecret"), LevelFilter::Info);

  const LogFilter nested =
      filter("warn, tarnix_desktop=info ,tarnix_desktop::net=trace,tarnix_desktop::net::x=off");
  EXPECT_EQ(nested.level_for("tarnix_desktop::app"), LevelFilter::Info);
  EXPECT_EQ(nested.level_for("tarnix_desktop::net"), LevelFilter::Trace);
  EXPECT_EQ(nested.level_for("tarnix_desktop::net::x::y"), LevelFilter::Off);
  EXPECT_EQ(nested.level_for("other"), LevelFilter::Warn);
  EXPECT_EQ(nested.most_detailed(), LevelFilter::Trace);

  const LogFilter only_one = filter("tarnix_desktop::net=debug");
  EXPECT_EQ(only_one.level_for("tarnix_desktop::app"), LevelFilter::Off);
  EXPECT_TRUE(only_one.enabled(LogLevel::Debug, "tarnix_desktop::net"));
  EXPECT_FALSE(only_one.enabled(LogLevel::Error, "tarnix_desktop::app"));
  EXPECT_TRUE(filter("DEBUG").enabled(LogLevel::Debug, "x"));
}

// One unknown level, empty target or level, or a space inside a directive rejects the whole text,
// even next to valid directives.
TEST(LogFilter, TextsThatAreNoFilter) {
  for (const char* text :
       {"", " ", ",,", "=,,=bogus", "=debug", "x=", "bogus", "x=loud", "a b=info", "info,x=y"}) {
    EXPECT_FALSE(LogFilter::parse(text).has_value()) << text;
  }
}

// A variable that parses overrides the detailed flag. One that fails to parse, or no variable at
// all, leaves the flag to choose Debug or Info for app targets.
TEST(LogFilter, TheVariableWinsOnlyWhenItParses) {
  EXPECT_EQ(choose_log_filter("debug", false).level_for("x"), LevelFilter::Debug);
  EXPECT_EQ(choose_log_filter("warn", true).level_for("tarnix_desktop"), LevelFilter::Warn)
      << "--log changes nothing";
  EXPECT_EQ(choose_log_filter("=,,=bogus", true).level_for("tarnix_desktop::app"), LevelFilter::Debug);
  EXPECT_EQ(choose_log_filter("=,,=bogus", false).level_for("tarnix_desktop::app"), LevelFilter::Info);
  EXPECT_EQ(choose_log_filter(std::nullopt, false).level_for("tarnix_desktop::app"), LevelFilter::Info);
}

// Lines show UTC time with microseconds, then the level right-aligned in five characters, the
// target and the message. A missing time prints a fixed marker, and colour adds escape sequences
// around the level.
TEST(LogLine, Format) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{year{2026} / 3 / 1} + 9h + 5min + 7s + 123456us;
  EXPECT_EQ(format_log_line(t, LogLevel::Info, "tarnix_desktop::app", "quitting", false),
            "2026-03-01T09:05:07.123456Z  INFO tarnix_desktop::app: quitting\n");
  EXPECT_EQ(format_log_line(sys_days{year{1970} / 1 / 1}, LogLevel::Warn, "t", "w", false),
            "1970-01-01T00:00:00.000000Z  WARN t: w\n");
  EXPECT_EQ(format_log_line(t, LogLevel::Error, "t", "e", false), "2026-03-01T09:05:07.123456Z ERROR t: e\n");
  EXPECT_EQ(format_log_line(t, LogLevel::Debug, "t", "d", false), "2026-03-01T09:05:07.123456Z DEBUG t: d\n");
  EXPECT_EQ(format_log_line(std::nullopt, LogLevel::Info, "t", "x", false), "<unknown time>  INFO t: x\n");

  const std::string coloured = format_log_line(t, LogLevel::Error, "t", "e", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("ERROR"), std::string::npos);
  EXPECT_TRUE(coloured.ends_with(" e\n"));
}

// The first or second flag sends records to standard output whatever the third is. The third alone
// chooses the file, and none of them gives standard error.
TEST(Log, Destination) {
  EXPECT_EQ(choose_log_destination(true, false, true), LogDestination::StandardOutput);
  EXPECT_EQ(choose_log_destination(false, true, false), LogDestination::StandardOutput);
  EXPECT_EQ(choose_log_destination(false, false, true), LogDestination::File);
  EXPECT_EQ(choose_log_destination(false, false, false), LogDestination::ErrorStream);
}

// A file of exactly LOG_FILE_MAX_BYTES is kept and gets the start line appended. One byte more and
// it is emptied before the line is written.
TEST(LogFile, EmptiedOnlyWhenLargerThanTheLimit) {
  TempFolder dir;
  const auto path = dir / "data" / "tarnix-desktop.log";
  const std::string started = "--- tarnix-desktop 0.3.6 started\n";
  for (const std::uint64_t size : {LOG_FILE_MAX_BYTES, LOG_FILE_MAX_BYTES + 1}) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, std::string(size, 'x'));
    Result<int> fd = open_log_file(path);
    ASSERT_TRUE(fd.ok()) << fd.error().to_string();
    close(*fd);
    const std::string text = read_file(path);
    if (size == LOG_FILE_MAX_BYTES) {
      EXPECT_EQ(text.size(), size + started.size());
      EXPECT_TRUE(text.ends_with(started));
    } else {
      EXPECT_EQ(text, started);
    }
  }
}

// Missing folders are created and the file gets mode 0600. When a path component is a regular
// file, the error names the folder that could not be created.
TEST(LogFile, MadeWithItsFolders) {
  TempFolder dir;
  const auto path = dir / "a" / "b" / "tarnix-desktop.log";
  Result<int> fd = open_log_file(path);
  ASSERT_TRUE(fd.ok());
  close(*fd);
  EXPECT_EQ(read_file(path), "--- tarnix-desktop 0.3.6 started\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_file(dir / "c", "a file where the folder should be");
  Result<int> failed = open_log_file(dir / "c" / "tarnix-desktop.log");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), fmt::format("cannot create {}", (dir / "c").string()));
}

// With folders given and the filter variable unset, the error and info records reach the file
// without escape characters, and the debug record is dropped.
TEST(Log, RecordsGoToTheFileAsWholeLinesWithoutColour) {
  TempFolder dir;
  unsetenv(LOG_FILTER_VARIABLE);
  set_up_log(false, false, false, AppFolders{dir / "config", dir / "data"});
  const auto path = dir / "data" / "tarnix-desktop.log";
  log_error(LOG_APP, "--listen takes {}", "a call app");
  log_debug(LOG_APP, "not kept at info");
  log_info("elsewhere", "kept: the default covers every target");
  set_log_sink(nullptr);
  set_log_level(LogLevel::Info);

  const std::string text = read_file(path);
  ASSERT_TRUE(text.starts_with("--- tarnix-desktop 0.3.6 started\n")) << text;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| INFO) [a-z_:]+: [^\x1b]*)");
  std::vector<std::string> records;
  // Starting after the first newline skips the start line; each following newline ends one record.
  std::size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    records.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(records.size(), 2u) << text;
  EXPECT_TRUE(std::regex_match(records[0], line)) << records[0];
  EXPECT_TRUE(records[0].ends_with(" ERROR tarnix_desktop::app: --listen takes a call app"));
  EXPECT_TRUE(std::regex_match(records[1], line)) << records[1];
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// What a headless run writes on standard output for one debug and one info record.
std::string headless_records(const char* no_color, const char* filter, bool detailed) {
  // Both variables are set or cleared before set_up_log and cleared again at the end, so no other
  // test sees them.
  no_color ? setenv("NO_COLOR", no_color, 1) : unsetenv("NO_COLOR");
  filter ? setenv(LOG_FILTER_VARIABLE, filter, 1) : unsetenv(LOG_FILTER_VARIABLE);
  ::testing::internal::CaptureStdout();
  set_up_log(true, false, detailed, std::nullopt);
  log_debug(LOG_APP, "a detail");
  log_info(LOG_APP, "quitting");
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_log_sink(nullptr);
  set_log_level(LogLevel::Info);
  unsetenv("NO_COLOR");
  unsetenv(LOG_FILTER_VARIABLE);
  return out;
}

// Colour stays on unless NO_COLOR holds a nonempty value. The debug record appears when the
// variable asks for it, or when detailed is set and the variable fails to parse. A variable that
// parses, such as warn, overrides detailed and hides the info record.
TEST(Log, HeadlessRecordsGoToStandardOutput) {
  const std::string coloured = headless_records(nullptr, nullptr, false);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("quitting"), std::string::npos);
  EXPECT_EQ(coloured.find("a detail"), std::string::npos);

  EXPECT_NE(headless_records("", nullptr, false).find("\x1b["), std::string::npos)
      << "an empty NO_COLOR keeps the colour";
  const std::string plain = headless_records("1", nullptr, false);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
  EXPECT_TRUE(plain.ends_with(" INFO tarnix_desktop::app: quitting\n")) << plain;

  EXPECT_NE(headless_records("1", "debug", false).find("DEBUG tarnix_desktop::app: a detail"),
            std::string::npos);
  EXPECT_NE(headless_records("1", "=,,=bogus", true).find("a detail"), std::string::npos);
  EXPECT_EQ(headless_records("1", "warn", true).find("quitting"), std::string::npos)
      << "--log changes nothing";
}

}  // namespace
}  // namespace tarnix

#include <glib.h>

namespace tarnix {
namespace {

// GLib structured messages arrive under the target "glib::" plus their domain, with printf-style
// arguments filled in, and the same level filter drops the debug one.
TEST(Log, GlibRecordsComeIntoTheLog) {
  TempFolder dir;
  unsetenv(LOG_FILTER_VARIABLE);
  set_up_log(false, false, false, AppFolders{dir / "config", dir / "data"});
  g_log_structured("libsecret", G_LOG_LEVEL_WARNING, "MESSAGE", "couldn't reach %s", "the bus");
  g_log_structured("GLib-GIO", G_LOG_LEVEL_DEBUG, "MESSAGE", "not kept at info");
  set_log_sink(nullptr);
  set_log_level(LogLevel::Info);
  const std::string text = read_file(dir / "data" / "tarnix-desktop.log");
  EXPECT_NE(text.find(" WARN glib::libsecret: couldn't reach the bus\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not kept"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnix
