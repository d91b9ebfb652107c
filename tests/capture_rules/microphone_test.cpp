/*
 * Tests the microphone capture code: sample conversion for each format, how stream errors are
 * logged and reported, device listing and choice, refusals at open, and the threaded open_mic with
 * its join and timeout. FakeLayer stands in for the audio layer. It hands back configured device
 * lists, a default device or an error, and builds streams that count their building, starting and
 * destruction in a shared Events. Its hold flag blocks stream building until release(). LogCapture
 * checks the lines logged at each level.
 */
#include "capture/microphone.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>

#include "tests/support/log_capture.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

template <class T>
std::vector<float> converted(SampleFormat format, std::vector<T> values) {
  // The 99.0f seed makes each expectation pass only if the converter replaces out's contents
  // instead of appending. With no converter the seed stays and the comparison fails too.
  std::vector<float> out{99.0f};
  const SampleConverter c = mic_sample_converter(format);
  EXPECT_NE(c, nullptr);
  if (c) c(values.data(), values.size(), out);
  return out;
}

// Unsigned values are centred and divided by half their range. U8 255 gives (255-128)/128 =
// 0.9921875 and U16 49152 gives (49152-32768)/32768 = 0.5. I16 32767 gives 32767/32768, and I32's
// maximum rounds to exactly 1.0f. Floats pass through even outside [-1, 1], doubles are narrowed,
// and empty input gives an empty result.
TEST(MicSamples, ConvertEachAcceptedFormatExactly) {
  EXPECT_EQ(converted<std::uint8_t>(SampleFormat::U8, {0, 128, 255}),
            (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(converted<std::int16_t>(SampleFormat::I16, {-32768, 32767}),
            (std::vector<float>{-1.0f, 0.999969482421875f}));
  EXPECT_EQ(converted<std::int32_t>(SampleFormat::I32, {2147483647, -2147483647 - 1}),
            (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(converted<std::int8_t>(SampleFormat::I8, {-128, 64}), (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(converted<std::uint16_t>(SampleFormat::U16, {0, 49152}), (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(converted<std::uint32_t>(SampleFormat::U32, {0, 0xC0000000u}), (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(converted<float>(SampleFormat::F32, {1.5f, -2.0f}), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(converted<double>(SampleFormat::F64, {0.1, 3.0}), (std::vector<float>{0.1f, 3.0f}));
  EXPECT_TRUE(converted<float>(SampleFormat::F32, {}).empty());
}

TEST(MicSamples, RefusesTheFormatsItDoesNotRead) {
  for (SampleFormat f : {SampleFormat::I24, SampleFormat::I64, SampleFormat::U24, SampleFormat::U64,
                         SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32}) {
    // Each refused format has no converter, and a failure names the format.
    EXPECT_EQ(mic_sample_converter(f), nullptr) << sample_format_name(f);
  }
}

// Xruns log at Debug and are not reported. Both later failures log at Warn, a backend error using
// its own message as text, but only the first reaches the reporter.
TEST(MicStreamErrors, OnlyTheFirstRealFailureReachesTheReporter) {
  LogCapture log;
  ReporterSlot slot;
  std::vector<std::string> reported;
  slot.reporter = [&](std::string text) { reported.push_back(std::move(text)); };
  for (int i = 0; i < 3; ++i) on_mic_stream_error(slot, {StreamErrorKind::BufferXrun, std::nullopt});
  on_mic_stream_error(slot, {StreamErrorKind::DeviceNotAvailable, std::nullopt});
  on_mic_stream_error(slot, {StreamErrorKind::BackendError, std::string("Entity killed")});
  EXPECT_EQ(log.at(LogLevel::Debug),
            std::vector<std::string>(3, "microphone: A buffer underrun or overrun occurred."));
  EXPECT_EQ(log.at(LogLevel::Warn),
            (std::vector<std::string>{
                "microphone: The requested audio device is not available. It may have been disconnected.",
                "microphone: Entity killed"}));
  EXPECT_EQ(reported, std::vector<std::string>{
                          "The requested audio device is not available. It may have been disconnected."});
}

// An audio layer made of lists, whose streams record what happens to them.
struct FakeLayer final : AudioInputLayer {
  // Atomic because the mic thread builds and drops streams while the test reads these counts.
  struct Events {
    std::atomic<int> built{0}, started{0}, destroyed{0};
  };
  struct Stream final : InputStream {
    explicit Stream(std::shared_ptr<Events> e) : events(std::move(e)) {}
    ~Stream() override { ++events->destroyed; }
    std::optional<StreamError> start() override {
      ++events->started;
      return std::nullopt;
    }
    std::shared_ptr<Events> events;
  };

  // Setting this to nullopt makes devices() fail to list. The default is an empty list.
  std::optional<std::vector<AudioDevice>> list = std::vector<AudioDevice>{};
  std::optional<AudioDevice> default_device;
  std::optional<StreamError> default_error;
  InputConfig config{48000, 2, SampleFormat::F32};
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::string opened_id;
  bool throw_on_default = false;
  // When set, building a stream waits until the test lets it go.
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex: build_input_stream waits on cv while it is true.
  bool hold = false;

  std::optional<std::vector<AudioDevice>> devices() override { return list; }
  // A throw beats default_error, which beats default_device. With none set, the layer reports no
  // default device.
  StreamResult<std::optional<AudioDevice>> default_capture() override {
    if (throw_on_default) throw std::runtime_error("broken layer");
    if (default_error) return *default_error;
    return default_device;
  }
  StreamResult<InputConfig> default_input_config(const AudioDevice&) override { return config; }
  StreamResult<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const InputConfig&,
                                                                InputData, InputErrorHandler) override {
    {
      std::unique_lock lock(mutex);
      // The predicate covers a release() that lands before the wait and also covers spurious
      // wakeups.
      cv.wait(lock, [&] { return !hold; });
    }
    // Tests read opened_id to see which device was chosen.
    opened_id = device.id;
    ++events->built;
    return std::unique_ptr<InputStream>(std::make_unique<Stream>(events));
  }
  void release() {
    std::lock_guard lock(mutex);
    // Cleared under the lock before notifying, so a waiting build sees it when it wakes.
    hold = false;
    cv.notify_all();
  }
};

AudioDevice device(std::string id, std::optional<std::string> name, bool capture = true) {
  return AudioDevice{std::move(id), std::move(name), capture};
}

std::unique_ptr<AudioSink> sink() {
  // Each call makes its own mic sink over a bounded channel holding four packets.
  return new_audio_sink(AUDIO_KIND_MIC, bounded_channel<AudioPacket>(4).sender);
}

// Only capture devices with a name count, and a repeated name keeps its first place. a USB stays,
// m is not capture, b has no name, c Desk stays, and d repeats USB, giving {USB, Desk}. A list
// that cannot be read gives no names.
TEST(ListMics, NamesCaptureDevicesOnceInOrder) {
  FakeLayer layer;
  layer.list = std::vector<AudioDevice>{device("a", "USB"), device("m", "Speakers", false),
                                        device("b", std::nullopt), device("c", "Desk"), device("d", "USB")};
  EXPECT_EQ(list_mics(layer), (std::vector<std::string>{"USB", "Desk"}));
  layer.list.reset();
  EXPECT_TRUE(list_mics(layer).empty());
}

TEST(OpenMicStream, ChoosesByExactNameElseTheDefault) {
  // The name asked for, the id expected to open, and whether a fallback line is logged at Info.
  struct Case {
    std::optional<std::string> wanted;
    std::string opened;
    bool info_line;
  };
  // The name must match exactly: another case or a leading space falls back to the default. The
  // non-capture "mon" is skipped though named Test-Mic, and of two matches the first opens. No
  // wish opens the default silently.
  const Case cases[] = {
      {"Test-Mic", "first", false},     {"test-mic", "default", true}, {" Test-Mic", "default", true},
      {std::nullopt, "default", false}, {"Unnamed", "default", true},
  };
  for (const Case& c : cases) {
    // A fresh log and layer for each case, so each case's Info lines are its own.
    LogCapture log;
    FakeLayer layer;
    layer.list = std::vector<AudioDevice>{device("none", std::nullopt), device("mon", "Test-Mic", false),
                                          device("first", "Test-Mic"), device("second", "Test-Mic")};
    layer.default_device = device("default", "Built-in");
    // The preferred mic is global state, reset after the loop so later tests do not inherit it.
    set_preferred_mic(c.wanted);
    auto opened = open_mic_stream(layer, sink(), [](std::string) {});
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(layer.opened_id, c.opened) << c.wanted.value_or("(none)");
    // The description comes from the layer's input config: rate, channels and format name.
    EXPECT_EQ(opened->description, "48000 Hz, 2 channel(s), f32");
    const auto info = log.at(LogLevel::Info);
    EXPECT_EQ(!info.empty(), c.info_line) << c.wanted.value_or("(none)");
    if (c.info_line) {
      EXPECT_EQ(info[0],
                "the microphone chosen (" + *c.wanted + ") is not connected: the default one is used");
    }
  }
  set_preferred_mic(std::nullopt);
}

TEST(OpenMicStream, RefusesNoDeviceAndUnreadFormats) {
  // An empty list and no default device give "there is no microphone".
  FakeLayer layer;
  auto none = open_mic_stream(layer, sink(), [](std::string) {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "there is no microphone");
  // No sound service to ask is no missing microphone.
  layer.default_error = StreamError{StreamErrorKind::HostNotAvailable, std::nullopt};
  auto no_host = open_mic_stream(layer, sink(), [](std::string) {});
  ASSERT_FALSE(no_host.ok());
  EXPECT_EQ(no_host.error().to_string(),
            "the microphone cannot be opened: The requested audio host is not available. The subsystem or "
            "daemon may not be installed or running.");
  layer.default_error.reset();
  layer.default_device = device("d", "Mic");
  // An unread format is refused at open, as the converter refuses it, while F64 opens.
  layer.config.format = SampleFormat::I24;
  auto i24 = open_mic_stream(layer, sink(), [](std::string) {});
  ASSERT_FALSE(i24.ok());
  EXPECT_EQ(i24.error().to_string(), "the microphone gives its samples as i24, which Velmora does not read");
  layer.config.format = SampleFormat::F64;
  EXPECT_TRUE(open_mic_stream(layer, sink(), [](std::string) {}).ok());
}

// open_mic starts the stream once on its thread and logs its description at Info. Joining drops
// the stream and clears the thread.
TEST(OpenMic, StopsAndJoinsItsThread) {
  LogCapture log;
  auto layer = std::make_shared<FakeLayer>();
  layer->default_device = device("d", "Mic");
  auto mic = open_mic(layer, sink(), [](std::string) {});
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(layer->events->started, 1);
  EXPECT_EQ(log.at(LogLevel::Info), std::vector<std::string>{"microphone open: 48000 Hz, 2 channel(s), f32"});
  join_mic_thread(*mic);
  EXPECT_EQ(layer->events->destroyed, 1);
  EXPECT_FALSE(mic->thread.has_value());
  join_mic_thread(*mic);  // a second time does nothing
}

TEST(OpenMic, AThreadThatEndsWithoutReportIsToldAndJoined) {
  LogCapture log;
  auto layer = std::make_shared<FakeLayer>();
  // The throw happens on the mic thread, which ends without sending a result. open_mic turns that
  // into its own error and a Warn line.
  layer->throw_on_default = true;
  auto mic = open_mic(layer, sink(), [](std::string) {});
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().to_string(), "the microphone could not be opened (its thread stopped)");
  EXPECT_EQ(log.at(LogLevel::Warn), std::vector<std::string>{"the microphone's thread panicked"});
}

TEST(OpenMic, AnOpenerThatStopsWaitingGetsNoStreamStartedBehindItsBack) {
  auto layer = std::make_shared<FakeLayer>();
  layer->default_device = device("d", "Mic");
  layer->hold = true;
  auto mic = open_mic(
      layer, sink(), [](std::string) {}, steady_clock(), 20ms);
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().to_string(), "the microphone did not open in 0 seconds");
  layer->release();
  // The detached thread builds the stream, finds its opener gone and drops it unstarted.
  for (int i = 0; i < 5000 && layer->events->destroyed == 0; ++i) std::this_thread::sleep_for(1ms);
  // Built once, dropped once, started never.
  EXPECT_EQ(layer->events->built, 1);
  EXPECT_EQ(layer->events->destroyed, 1);
  EXPECT_EQ(layer->events->started, 0);
}

}  // namespace
}  // namespace tarnix::testing
