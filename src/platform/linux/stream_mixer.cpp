#include "platform/linux/stream_mixer.hpp"

#include <algorithm>

namespace tarnix {

StreamMixer::StreamMixer(std::size_t channels, std::size_t max_lag_frames, std::size_t max_held_frames)
    : channels_(std::max<std::size_t>(channels, 1)),
      max_lag_(max_lag_frames),
      max_held_(std::max(max_held_frames, max_lag_frames)) {}

StreamMixer::Id StreamMixer::add() {
  const Id id = next_++;
  lanes_[id];
  return id;
}

void StreamMixer::push(Id id, const float* data, std::size_t count) {
  const auto it = lanes_.find(id);
  if (it == lanes_.end() || it->second.ended || count == 0) return;
  Lane& lane = it->second;
  // Its first sound lines up with the oldest the others hold: they mix every pass, so that is at most a
  // pass away, and taps made together get their first blocks of one moment together.
  lane.started = true;
  const std::size_t at = lane.held.size();
  lane.held.resize(at + count);
  if (data) {
    std::copy(data, data + count, lane.held.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    std::fill(lane.held.begin() + static_cast<std::ptrdiff_t>(at), lane.held.end(), 0.0f);
  }
  // Keep whole frames when the oldest go, so that the channels stay in their places.
  const std::size_t cap = max_held_ * channels_;
  if (lane.held.size() > cap) {
    std::size_t excess = lane.held.size() - cap;
    excess += (channels_ - excess % channels_) % channels_;
    lane.held.erase(lane.held.begin(), lane.held.begin() + static_cast<std::ptrdiff_t>(excess));
  }
}

void StreamMixer::end(Id id) {
  const auto it = lanes_.find(id);
  if (it == lanes_.end()) return;
  if (!it->second.started || it->second.held.size() < channels_) {
    lanes_.erase(it);
  } else {
    it->second.ended = true;
  }
}

void StreamMixer::clear() {
  lanes_.clear();
}

std::size_t StreamMixer::mix(std::vector<float>& out) {
  // Mixing only what every running stream has keeps each one continuous: giving out what one stream has
  // while another's part of the same moment is still on its way would put that part later, in pieces.
  std::size_t most = 0;
  std::size_t least = SIZE_MAX;
  for (const auto& [id, lane] : lanes_) {
    if (!lane.started) continue;
    most = std::max(most, held_frames(lane));
    if (!lane.ended) least = std::min(least, held_frames(lane));
  }
  if (least == SIZE_MAX) least = most;  // only ended streams: give out all they hold
  const std::size_t frames = std::max(least, most > max_lag_ ? most - max_lag_ : 0);

  if (frames > 0) {
    const std::size_t base = out.size();
    out.resize(base + frames * channels_, 0.0f);
    for (auto& [id, lane] : lanes_) {
      if (!lane.started) continue;
      const std::size_t take = std::min(frames, held_frames(lane)) * channels_;
      float* dst = out.data() + base;
      for (std::size_t i = 0; i < take; ++i) dst[i] += lane.held[i];
      lane.held.erase(lane.held.begin(), lane.held.begin() + static_cast<std::ptrdiff_t>(take));
    }
  }
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (it->second.ended && it->second.held.size() < channels_) {
      it = lanes_.erase(it);
    } else {
      ++it;
    }
  }
  return frames;
}

}  // namespace tarnix
