#pragma once
// What the call's audio needs of the system: a loopback that hears what the computer plays (one app's
// process tree, everything but this program, or the default speakers), read in passes by one worker
// thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarnix {

// The call app's process and all its descendants.
struct CallApp {
  std::uint32_t pid = 0;
};
// Every process but this one and its descendants.
struct AllButThisApp {};
// Everything the default speakers play.
struct DefaultSpeakers {};

using LoopbackTarget = std::variant<CallApp, AllButThisApp, DefaultSpeakers>;

// The layout of the samples a loopback delivers.
enum class SampleKind : std::uint8_t { F32, F64, I16, I24, I32 };

struct LoopbackFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleKind kind = SampleKind::F32;
  std::uint16_t block_align = 0;  // bytes per frame
};

enum class LoopbackWait : std::uint8_t { Signalled, Timeout, Failed };

struct ReadOk {};
// The device under the loopback went away: the same kind of loopback may be opened again.
struct DeviceInvalidated {
  Error error;
};
struct ReadFailed {
  Error error;
};
using LoopbackRead = std::variant<ReadOk, DeviceInvalidated, ReadFailed>;

// One opened, started loopback. Used on one thread only.
class LoopbackClient {
 public:
  virtual ~LoopbackClient() = default;
  virtual LoopbackFormat format() const = 0;
  // The device the loopback was opened on (the default speakers' id), when known.
  virtual std::optional<std::string> endpoint_id() const = 0;
  // Waits up to `limit` for sound to read.
  virtual LoopbackWait wait(std::chrono::milliseconds limit) = 0;
  // Appends whole packets (at most `max_packets`) of the format's bytes to `bytes`.
  virtual LoopbackRead read(std::size_t max_packets, std::vector<std::uint8_t>& bytes) = 0;
  // The id of the system's default speakers now; none when it cannot be told (the check then fails
  // quietly).
  virtual std::optional<std::string> default_speakers_id() = 0;
  virtual void stop() = 0;
};

class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  // The system's build number as text, where the system has one that limits loopbacks; none counts as a
  // system new enough.
  virtual std::optional<std::string> build_number() = 0;
  virtual Result<std::unique_ptr<LoopbackClient>> open(const LoopbackTarget& target) = 0;
};

}  // namespace tarnix
