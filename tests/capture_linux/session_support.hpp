#pragma once
// What the listen-session tests on the real platform share: a capture thread whose queues are drained as
// the connection would, the statuses and problems it reports, and the strength of a tone in 16 kHz audio.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "capture/capture_thread.hpp"
#include "capture/linux_platform.hpp"

namespace tarnix::testing {

// The Goertzel power of `hz` in samples of the audio chain's rate (16 kHz): about (amplitude × samples / 2)²
// for a steady tone.
template <class Sample>
double tone_power(const std::vector<Sample>& x, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / AUDIO_RATE_HZ);
  double s1 = 0, s2 = 0;
  for (const Sample v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Appends the samples of a packet of `kind` (microphone or call audio) to `out`.
inline void append_samples(const AudioPacket& p, std::uint8_t kind, std::vector<double>& out) {
  if (p.size() < 3 || p[0] != kind) return;
  for (std::size_t i = 1; i + 1 < p.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(p[i] | (p[i + 1] << 8)) / 32768.0);
  }
}

// A capture thread on the real platform; its audio and pictures are taken and dropped.
class DrainedSession {
 public:
  DrainedSession() {
    auto audio = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
    auto pictures = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
    auto events = unbounded_channel<CoreEvent>();
    events_ = std::move(events.receiver);
    drains_.emplace_back([rx = std::move(audio.receiver)]() mutable {
      while (rx.receive().status == RecvStatus::Item) {
      }
    });
    drains_.emplace_back([rx = std::move(pictures.receiver)]() mutable {
      while (rx.receive().status == RecvStatus::Item) {
      }
    });
    auto thread = start_capture_thread(desktop_platform(), std::move(audio.sender),
                                       std::move(pictures.sender), std::move(events.sender));
    if (thread) thread_ = std::move(thread).value();
  }
  ~DrainedSession() {
    stop_capture_thread(thread_);
    for (std::thread& t : drains_) t.join();
  }
  DrainedSession(const DrainedSession&) = delete;
  DrainedSession& operator=(const DrainedSession&) = delete;

  void send(CaptureCommand::Kind kind) { send_capture_command(thread_, CaptureCommand{std::move(kind)}); }

  // Events until a status that `done` accepts, none when `limit` passed first; the problems met on the way
  // are kept.
  template <class Done>
  std::optional<CoreEvent::CaptureStatus> status_until(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = events_.receive_for(std::chrono::milliseconds(100));
      if (!e) continue;
      if (auto* p = std::get_if<CoreEvent::CaptureProblem>(&e.item->kind)) problems.push_back(*p);
      if (auto* s = std::get_if<CoreEvent::CaptureStatus>(&e.item->kind); s && done(*s)) return *s;
    }
    return std::nullopt;
  }
  std::optional<CoreEvent::CaptureStatus> next_status(std::chrono::seconds limit) {
    return status_until([](const CoreEvent::CaptureStatus&) { return true; }, limit);
  }

  // The first problem reported for `source`, none when there was none.
  const CoreEvent::CaptureProblem* problem_of(CaptureSource source) const {
    for (const auto& p : problems) {
      if (p.source == source) return &p;
    }
    return nullptr;
  }

  std::vector<CoreEvent::CaptureProblem> problems;

 private:
  Receiver<CoreEvent> events_;
  std::vector<std::thread> drains_;
  CaptureThread thread_;
};

}  // namespace tarnix::testing
