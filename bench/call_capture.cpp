// CPU cost of the call's capture on a private desktop (a sound server, Xvfb, openbox): one second of call
// audio (a call app playing a tone, through the per-stream taps, the mixer and the audio sink), and one
// picture round of a 1920×1080 window (Composite pixmap, GetImage, packing). The figure a user feels is
// the whole process's CPU time, reported as the counter "cpu_ms".
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>

#include "capture/audio_sink.hpp"
#include "capture/call_audio.hpp"
#include "capture/call_window.hpp"
#include "platform/linux/pulse_loopback.hpp"
#include "platform/linux/x11_window_capture.hpp"
#include "tests/harness/harness.hpp"

namespace {

using namespace std::chrono_literals;
using tarnix::testing::Desktop;

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct DesktopOnce {
  DesktopOnce() { Desktop::get().start(); }
  ~DesktopOnce() { Desktop::get().stop(); }
};

DesktopOnce& desktop() {
  static DesktopOnce d;
  return d;
}

void BM_CallAudioOneSecond(benchmark::State& state) {
  desktop();
  tarnix::testing::Process zoom = Desktop::get().helper("zoom", {"--play", "440"});
  double cpu = 0;
  for (auto _ : state) {
    auto [tx, rx] = tarnix::bounded_channel<tarnix::AudioPacket>(tarnix::AUDIO_QUEUE_CAPACITY);
    auto handle = tarnix::start_call_audio(
        std::make_shared<tarnix::PulseLoopback>(),
        tarnix::DetectedCall{"zoom", "zoom", std::nullopt, static_cast<std::uint32_t>(zoom.pid())},
        tarnix::new_audio_sink(tarnix::AUDIO_KIND_CALL, tx));
    if (!handle.ok()) {
      state.SkipWithError(handle.error().to_string().c_str());
      break;
    }
    // The start (connection, first taps) is not what a second of capture costs.
    const double before = process_cpu_ms();
    const auto end = std::chrono::steady_clock::now() + 1s;
    std::size_t packets = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (rx.receive_for(20ms)) ++packets;
    }
    cpu += process_cpu_ms() - before;
    (*handle)->stop();
    benchmark::DoNotOptimize(packets);
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CallAudioOneSecond)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PictureRound1920x1080(benchmark::State& state) {
  desktop();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {0x3060a0};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1920, 1080, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_map_window(c, window);
  xcb_flush(c);
  tarnix::testing::eventually([&] {
    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
  });
  tarnix::X11WindowCaptureSource source;
  auto capture = source.open(window);
  if (!capture.ok()) {
    state.SkipWithError(capture.error().to_string().c_str());
    xcb_disconnect(c);
    return;
  }
  const double before = process_cpu_ms();
  for (auto _ : state) {
    (*capture)->poll_newest();
    auto mapped = (*capture)->take();
    if (!mapped.ok()) {
      state.SkipWithError(mapped.error().to_string().c_str());
      break;
    }
    auto frame = tarnix::frame_from_picture(mapped.value());
    benchmark::DoNotOptimize(frame);
  }
  state.counters["cpu_ms"] =
      benchmark::Counter(process_cpu_ms() - before, benchmark::Counter::kAvgIterations);
  capture.value().reset();
  xcb_disconnect(c);
}
BENCHMARK(BM_PictureRound1920x1080)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
