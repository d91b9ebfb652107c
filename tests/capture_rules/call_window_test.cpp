#include "capture/call_window.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;

TEST(PackMappedRows, RowsAndRefusals) {
  std::vector<std::uint8_t> buf(64);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i);
  // Exact pitch: a plain copy.
  auto exact = pack_mapped_rows(buf.data(), 16, 8, 2, 2);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::vector<std::uint8_t>(buf.begin(), buf.begin() + 16));
  // Padded pitch: each row from its own start, the padding left out; the last row needs no padding.
  auto padded = pack_mapped_rows(buf.data(), 32, 12, 2, 3);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (std::vector<std::uint8_t>{0,  1,  2,  3,  4,  5,  6,  7,  12, 13, 14, 15,
                                                16, 17, 18, 19, 24, 25, 26, 27, 28, 29, 30, 31}));
  struct Refused {
    std::size_t length;
    std::uint64_t pitch;
    std::uint32_t width, height;
  };
  const Refused refused[] = {
      {64, 7, 2, 2},   // pitch below a row
      {31, 12, 2, 3},  // one byte short of the last row
      {64, 8, 0, 1},   // no width
      {64, 8, 2, 0},   // no height
      // Sizes whose products wrap in 32 or 64 bits must be refused, not read past.
      {64, 1ull << 62, 1, 5},
      {64, std::numeric_limits<std::uint64_t>::max(), 1, 3},
      {64, 0x100000000ull, 0x40000000, 0x10},
      {64, 16, 4, 0xFFFFFFFF},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(pack_mapped_rows(buf.data(), r.length, r.pitch, r.width, r.height))
        << r.length << " " << r.pitch << " " << r.width << "x" << r.height;
  }
}

WindowInfo win(WindowHandle h, std::uint32_t pid, std::string title, std::uint64_t area,
               bool minimized = false) {
  return WindowInfo{std::move(title), h, area, pid, minimized};
}

TEST(ChooseFramesWindow, Table) {
  const std::unordered_set<std::uint32_t> tree{10, 11};
  const std::optional<std::string> title = "Zoom Meeting";
  struct Case {
    const char* what;
    std::vector<WindowInfo> windows;
    std::optional<std::string> title;
    std::optional<WindowHandle> chosen;
  };
  const Case cases[] = {
      {"the titled window that is shown beats a larger minimised one",
       {win(1, 10, "Zoom Meeting", 900, true), win(2, 11, "Zoom Meeting", 100), win(3, 10, "Zoom", 5000)},
       title,
       2},
      {"no window has the title: the largest shown window of the tree",
       {win(1, 10, "Zoom", 100), win(2, 11, "Chat", 400), win(3, 10, "Big", 9000, true),
        win(4, 99, "Other", 9999)},
       title,
       2},
      {"windows of other processes are never chosen", {win(1, 99, "Zoom Meeting", 100)}, title, std::nullopt},
      {"a full tie goes to the window further down the list",
       {win(1, 10, "A", 100), win(2, 11, "B", 100)},
       std::nullopt,
       2},
      {"titles are compared byte for byte", {win(1, 10, "zoom meeting", 100), win(2, 10, "X", 50)}, title, 1},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_frames_window(c.windows, tree, c.title);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << c.what;
      EXPECT_EQ(chosen->handle, *c.chosen) << c.what;
    } else {
      EXPECT_FALSE(chosen) << c.what;
    }
  }
}

TEST(FrameDebug, Text) {
  EXPECT_EQ(fmt_frame_debug(Frame{{}, 640, 480}), "Frame(640x480)");
}

// A window whose state a test script sets; every picture is a 1×1 one whose blue byte counts the takes.
struct Scene {
  ManualClock clock;
  std::atomic<bool> stop{false};
  int rounds_left = 100;
  bool exists = true;
  bool minimized = false;
  bool visible = true;
  bool new_frames = true;  // the system has a new picture every round
  int failing_takes = 0;   // the next takes that fail
  bool bad_layout = false;
  std::optional<Error> open_error;
  int takes = 0;
  int releases = 0;
  std::vector<std::pair<std::uint8_t, Instant>> handed;
  std::function<void(Scene&, int)> on_round;  // runs before each round's look at the window
  int round = 0;
};

class FakeCapture final : public WindowCapture {
 public:
  explicit FakeCapture(Scene& s) : s_(s) {}
  bool exists() override {
    if (s_.on_round) s_.on_round(s_, s_.round);
    ++s_.round;
    return s_.exists;
  }
  bool minimized() override { return s_.minimized; }
  bool visible() override { return s_.visible; }
  FramePoll poll_newest() override { return FramePoll{s_.new_frames, std::nullopt}; }
  void release_held() override { ++s_.releases; }
  Result<MappedPicture> take() override {
    ++s_.takes;
    if (s_.failing_takes > 0) {
      --s_.failing_takes;
      return Error("no picture");
    }
    auto data = std::make_shared<std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{static_cast<std::uint8_t>(s_.takes), 0, 0, 7});
    MappedPicture p;
    p.bytes = data->data();
    p.length = data->size();
    p.pitch = s_.bad_layout ? 2 : 4;
    p.width = 1;
    p.height = 1;
    p.alpha_undefined = true;
    p.owner = data;
    return p;
  }

 private:
  Scene& s_;
};

class FakeSource final : public WindowCaptureSource {
 public:
  explicit FakeSource(Scene& s) : s_(s) {}
  Result<std::unique_ptr<WindowCapture>> open(WindowHandle) override {
    if (s_.open_error) return *s_.open_error;
    return std::unique_ptr<WindowCapture>(std::make_unique<FakeCapture>(s_));
  }

 private:
  Scene& s_;
};

std::vector<Status> run(Scene& s) {
  FakeSource source(s);
  std::vector<Status> reports;
  FramesEnv env{&s.clock, [&s](Duration d) {
                  s.clock.advance(d);
                  // Two sleeps a round: the stop comes when the rounds run out.
                  if (s.rounds_left-- <= 0) s.stop = true;
                }};
  s.rounds_left *= 2;
  run_call_frames([&](Status st) { reports.push_back(std::move(st)); },
                  [&s](Frame f) {
                    ASSERT_EQ(f.data.size(), 4u);
                    EXPECT_EQ(f.data[3], 255) << "the undefined byte is made opaque";
                    s.handed.emplace_back(f.data[0], s.clock.now());
                  },
                  "Zoom", source, 1, s.stop, std::move(env));
  return reports;
}

TEST(CallFrames, AtMostOnePictureASecond) {
  Scene s;
  s.rounds_left = 30;  // 3 s
  const Instant start = s.clock.now();
  run(s);
  // Rounds end at 100 ms, 200 ms, ...: pictures at 0.1 s, 1.1 s and 2.1 s.
  ASSERT_EQ(s.handed.size(), 3u);
  EXPECT_EQ(s.handed[0].second - start, 100ms);
  EXPECT_EQ(s.handed[1].second - start, 1100ms);
  EXPECT_EQ(s.handed[2].second - start, 2100ms);
  EXPECT_EQ(s.takes, 3);
}

TEST(CallFrames, WithoutANewPictureTheLastOneIsHandedAgain) {
  Scene s;
  s.rounds_left = 25;
  s.on_round = [](Scene& sc, int round) { sc.new_frames = round == 0; };
  run(s);
  ASSERT_EQ(s.handed.size(), 3u);
  EXPECT_EQ(s.takes, 1);
  for (const auto& h : s.handed) EXPECT_EQ(h.first, 1);
}

TEST(CallFrames, NothingWhileMinimisedOrHiddenAndAPictureOnceShownAgain) {
  Scene s;
  s.rounds_left = 40;
  const Instant start = s.clock.now();
  // Minimised from 0.5 s to 2.45 s, hidden (another desktop) from 2.45 s to 3.05 s.
  s.on_round = [](Scene& sc, int round) {
    sc.minimized = round >= 4 && round < 24;
    sc.visible = !(round >= 24 && round < 30);
  };
  run(s);
  ASSERT_EQ(s.handed.size(), 2u);
  EXPECT_EQ(s.handed[0].second - start, 100ms);
  // Shown again in the round ending at 3.1 s: the picture is long due, so it comes at once.
  EXPECT_EQ(s.handed[1].second - start, 3100ms);
  // Each due round while not shown (1.1 s to 3 s) lets go of the held picture, and so does the end.
  EXPECT_EQ(s.releases, 21);
}

TEST(CallFrames, TwentyFailuresInARowEndTheWorker) {
  {
    LogCapture log;
    Scene s;
    s.failing_takes = 1000;
    run(s);
    EXPECT_EQ(s.takes, 20);
    EXPECT_TRUE(s.handed.empty());
    EXPECT_TRUE(log.contains("Stopped seeing Zoom's window: no picture"));
  }
  {
    LogCapture log;
    Scene s;
    s.rounds_left = 40;
    s.failing_takes = 19;
    run(s);
    EXPECT_FALSE(log.contains("Stopped seeing"));
    EXPECT_FALSE(s.handed.empty());
  }
  {
    LogCapture log;
    Scene s;
    s.bad_layout = true;
    run(s);
    EXPECT_TRUE(
        log.contains("Stopped seeing Zoom's window: the window's picture came in an unexpected layout"));
  }
}

TEST(CallFrames, AClosedWindowEndsTheWorkerAndDropsTheCallback) {
  LogCapture log;
  Scene s;
  s.on_round = [](Scene& sc, int round) { sc.exists = round < 3; };
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  FakeSource source(s);
  run_call_frames([](Status) {}, [alive = std::move(alive)](Frame) {}, "Zoom", source, 1, s.stop,
                  FramesEnv{&s.clock, [&s](Duration d) { s.clock.advance(d); }});
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(log.contains("The call's window closed"));
  EXPECT_EQ(s.round, 4);
}

TEST(CallFrames, SetUpFailureIsTheStartReport) {
  Scene s;
  s.open_error = Error("the window is gone");
  const auto reports = run(s);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_FALSE(reports[0].ok());
  EXPECT_EQ(reports[0].error().to_string(), "could not capture Zoom's window: the window is gone");
  EXPECT_EQ(s.round, 0);
}

}  // namespace
}  // namespace tarnix
