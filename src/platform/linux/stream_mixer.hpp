#pragma once
// Mixes several streams that record the same moment (taps on the playback streams of one program) into
// one, keeping each stream continuous and the sum in step with the clock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tarnix {

class StreamMixer {
 public:
  using Id = std::uint64_t;

  // `max_lag_frames`: how far a stream may fall behind the others before its missing part counts as
  // silence (a paused stream must not hold the others back); `max_held_frames`: what a stream may hold
  // between two mixes, the oldest going first.
  StreamMixer(std::size_t channels, std::size_t max_lag_frames, std::size_t max_held_frames);

  // A new stream: it holds nobody back until its first sound.
  Id add();
  // What the stream recorded; `data` null is a hole of `count` values of silence.
  void push(Id id, const float* data, std::size_t count);
  // The stream gives no more: what it holds is still mixed, then it is forgotten.
  void end(Id id);
  void clear();

  // Appends to `out` the frames that every running stream has delivered, and returns their number.
  std::size_t mix(std::vector<float>& out);

  std::size_t streams() const { return lanes_.size(); }

 private:
  struct Lane {
    std::vector<float> held;
    bool started = false;
    bool ended = false;
  };
  std::size_t held_frames(const Lane& lane) const { return lane.held.size() / channels_; }

  std::size_t channels_;
  std::size_t max_lag_;
  std::size_t max_held_;
  Id next_ = 1;
  std::map<Id, Lane> lanes_;
};

}  // namespace tarnix
