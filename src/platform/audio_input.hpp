#pragma once
// The audio input layer: what the microphone needs of the system's sound service. Capture devices are
// found by the name the user sees, opened in their own configuration, and deliver buffers of samples and
// stream errors on the layer's own thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnix {

// In the layer's order; the microphone reads eight of them.
enum class SampleFormat : std::uint8_t {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32
};

enum class StreamErrorKind : std::uint8_t {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeRefused,
  ResourceLimit,
  ConfigInvalidated,
  ConfigNotSupported,
  OperationNotSupported,
  BufferXrun,
  BackendError,
  Other,
};

// A stream error: its kind and, where the layer has one, a message of its own.
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> message;
};

template <class T>
using StreamResult = std::variant<T, StreamError>;

struct AudioDevice {
  std::string id;                   // the layer's own handle of the device
  std::optional<std::string> name;  // as the user sees it (valid UTF-8); none when unreadable
  bool capture = false;             // a device that records (never a monitor of an output)
};

struct InputConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Samples of the stream's format, interleaved; `count` is the number of values (not frames).
using InputData = std::function<void(const void* samples, std::size_t count)>;
using InputErrorHandler = std::function<void(StreamError)>;

// A built input stream. No callback runs once the destructor has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::optional<StreamError> start() = 0;
};

class AudioInputLayer {
 public:
  virtual ~AudioInputLayer() = default;
  // Every active device of both directions, in the system's order; none when they cannot be listed.
  virtual std::optional<std::vector<AudioDevice>> devices() = 0;
  // The system's default capture device, if there is one; an error when the sound service cannot be asked
  // (it is not running), which is not the same as having no microphone.
  virtual StreamResult<std::optional<AudioDevice>> default_capture() = 0;
  virtual StreamResult<InputConfig> default_input_config(const AudioDevice& device) = 0;
  // Both callbacks run on the layer's own thread.
  virtual StreamResult<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                                        const InputConfig& config,
                                                                        InputData data,
                                                                        InputErrorHandler error) = 0;
};

}  // namespace tarnix
