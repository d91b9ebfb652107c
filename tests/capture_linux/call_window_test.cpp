// Pictures of the call's window on the private X server: a covered window reads whole, minimising stops
// the pictures, a resize gives the new size, closing the window ends the worker.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/call_window.hpp"
#include "platform/linux/proc_processes.hpp"
#include "platform/linux/x11_window_capture.hpp"
#include "platform/linux/x11_windows.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/harness/harness.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// A window of the test process whose left half is red and right half blue. Its background is a pixmap,
// so the server repaints it by itself whenever it is shown again.
class SplitWindow {
 public:
  SplitWindow(const std::string& title, std::uint16_t width, std::uint16_t height) {
    c_ = xcb_connect(nullptr, nullptr);
    EXPECT_FALSE(xcb_connection_has_error(c_));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen->root_depth, pixmap, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t red = 0xff0000, blue = 0x0000ff;
    xcb_create_gc(c_, gc, pixmap, XCB_GC_FOREGROUND, &red);
    const xcb_rectangle_t left{0, 0, static_cast<std::uint16_t>(width / 2), height};
    xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &left);
    xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &blue);
    const xcb_rectangle_t right{static_cast<std::int16_t>(width / 2), 0,
                                static_cast<std::uint16_t>(width - width / 2), height};
    xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &right);

    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {pixmap};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, intern(c_, "_NET_WM_NAME"),
                        intern(c_, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    const xcb_atom_t wm_state = intern(c_, "WM_STATE");
    EXPECT_TRUE(eventually([&] {
      auto* r =
          xcb_get_property_reply(c_, xcb_get_property(c_, 0, window_, wm_state, wm_state, 0, 2), nullptr);
      const bool managed = r && xcb_get_property_value_length(r) >= 4;
      std::free(r);
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      return managed && viewable;
    }));
  }
  ~SplitWindow() { close(); }

  void close() {
    if (!c_) return;
    xcb_disconnect(c_);
    c_ = nullptr;
  }
  xcb_window_t id() const { return window_; }
  std::string xid() const { return std::to_string(window_); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// BGRA at (x, y).
std::array<std::uint8_t, 3> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * f.width + x) * 4;
  return {f.data[at], f.data[at + 1], f.data[at + 2]};
}

constexpr std::array<std::uint8_t, 3> RED{0, 0, 255};
constexpr std::array<std::uint8_t, 3> BLUE{255, 0, 0};

TEST(CallWindow, ACoveredWindowIsReadWholeInItsColours) {
  SplitWindow split("Split Call", 400, 300);
  xdotool({"windowmove", split.xid(), "100", "100"});
  // A window of another app over the blue half.
  Process cover =
      Desktop::get().helper("other", {"--size", "250x350", "--color", "00ff00", "--window", "Cover"});
  const std::string cover_id = xdotool({"search", "--name", "^Cover$"});
  xdotool({"windowmove", cover_id.substr(0, cover_id.find('\n')), "320", "50"});
  xdotool({"windowraise", cover_id.substr(0, cover_id.find('\n'))});
  std::this_thread::sleep_for(200ms);

  X11WindowCaptureSource source;
  auto capture = source.open(split.id());
  ASSERT_TRUE(capture.ok()) << capture.error().to_string();
  ASSERT_TRUE((*capture)->visible());
  ASSERT_FALSE((*capture)->minimized());
  ASSERT_TRUE((*capture)->poll_newest().frame);
  auto mapped = (*capture)->take();
  ASSERT_TRUE(mapped.ok()) << mapped.error().to_string();
  auto frame = frame_from_picture(mapped.value());
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->width, 400u);
  EXPECT_EQ(frame->height, 300u);
  EXPECT_EQ(pixel(*frame, 50, 150), RED);
  EXPECT_EQ(pixel(*frame, 199, 10), RED);
  EXPECT_EQ(pixel(*frame, 200, 10), BLUE);
  EXPECT_EQ(pixel(*frame, 350, 150), BLUE) << "the covered half";
  EXPECT_EQ(pixel(*frame, 399, 299), BLUE);
}

// Pictures handed on by a running worker.
struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last() {
    std::lock_guard lock(mutex);
    if (sizes.empty()) return std::nullopt;
    return sizes.back();
  }
};

TEST(CallWindow, MinimiseRestoreResizeAndClose) {
  LogCapture log;
  SplitWindow split("Zoom Meeting", 320, 240);
  ProcProcesses processes;
  X11Windows windows;
  // The window manager lists a new window, and forgets a closed one, in its own time.
  ASSERT_TRUE(eventually([&] {
    const auto list = windows.list_windows();
    return list.size() == 1 && list[0].handle == split.id();
  }));
  auto received = std::make_shared<Received>();
  std::weak_ptr<Received> watch = received;
  const DetectedCall call{"zoom", "capture2_integration_tests", "Zoom Meeting",
                          static_cast<std::uint32_t>(getpid())};
  auto handle = start_call_frames(processes, windows, std::make_shared<X11WindowCaptureSource>(), call,
                                  [received](Frame f) {
                                    std::lock_guard lock(received->mutex);
                                    received->sizes.emplace_back(f.width, f.height);
                                  });
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  Received& r = *received;
  received.reset();
  ASSERT_TRUE(eventually([&] { return r.count() >= 2; }, 3s));

  xdotool({"windowminimize", split.xid()});
  std::this_thread::sleep_for(300ms);
  const std::size_t before = r.count();
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(r.count(), before) << "pictures while minimised";

  xdotool({"windowactivate", split.xid()});
  const auto restored = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return r.count() > before; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - restored, 1500ms);

  xdotool({"windowsize", split.xid(), "300", "200"});
  EXPECT_TRUE(eventually([&] { return r.last() == std::pair<std::uint32_t, std::uint32_t>{300, 200}; }, 3s));

  split.close();
  EXPECT_TRUE(eventually([&] { return log.contains("The call's window closed"); }, 3s));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 1s)) << "the callback is dropped";
  (*handle)->stop();
}

TEST(CallWindow, ACallAppWithoutAWindowStartsNothing) {
  Process zoom = Desktop::get().helper("zoom", {"--stay", "30"});
  ProcProcesses processes;
  X11Windows windows;
  const DetectedCall call{"zoom", "zoom", std::nullopt, static_cast<std::uint32_t>(zoom.pid())};
  auto handle =
      start_call_frames(processes, windows, std::make_shared<X11WindowCaptureSource>(), call, [](Frame) {});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().to_string(), "Zoom has no window on the screen");
}

}  // namespace
}  // namespace tarnix::testing
