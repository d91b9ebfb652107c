#pragma once
// When to ask the sound server again for a playback stream whose tap ended or was refused.
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace tarnix {

class TapRetries {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit TapRetries(std::chrono::milliseconds delay) : delay_(delay) {}

  // The tap of stream `index` ended. One that had run was ended by the server because its stream moved to
  // another output: the stream is asked for again at once. One that never ran was refused: it is asked for
  // again after the delay, not at every pass.
  void tap_ended(std::uint32_t index, bool had_run, Time now);
  // The stream itself ended: it is not asked for again (the server may give its number to a later stream).
  void stream_ended(std::uint32_t index) { at_.erase(index); }
  // Whether a new tap of stream `index` must wait for its turn.
  bool waiting(std::uint32_t index, Time now) const;
  // The streams to ask for again now, each once.
  std::vector<std::uint32_t> due(Time now);
  void clear() { at_.clear(); }

 private:
  std::chrono::milliseconds delay_;
  std::map<std::uint32_t, Time> at_;
};

}  // namespace tarnix
