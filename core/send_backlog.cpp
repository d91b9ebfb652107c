/*
 * Holds audio packets and the newest picture message back until the stream goes live, then hands
 * them out as one ordered batch. PacketQueue keeps packets on a ring of slots starting at head_,
 * and the ring grows only when every slot is in use. SendBacklog pairs that queue with the pending
 * message and the streaming and server_ready flags. While streaming, the push and offer calls hand
 * their input straight back.
 */
#include "core/send_backlog.hpp"

#include <algorithm>
#include <utility>

namespace tarnix {

void PacketQueue::push_back(AudioPacket packet) {
  if (size_ == slots_.size()) {
    // Full: lay the ring out oldest first, then give it one more slot at the end.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    // Example: 3 slots with head_ 1 are laid out as old slots 1, 2, 0, so the appended slot 3
    // holds the newest packet and head_ starts again at 0.
    head_ = 0;
    slots_.push_back(std::move(packet));
  } else {
    // E.g. 4 slots, head_ 3, size_ 2: the new packet goes into slot (3 + 2) % 4 = 1.
    slots_[(head_ + size_) % slots_.size()] = std::move(packet);
  }
  ++size_;
}

AudioPacket PacketQueue::pop_front() {
  AudioPacket packet = std::exchange(slots_[head_], {});
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return packet;
}

void PacketQueue::clear() {
  for (AudioPacket& slot : slots_) slot = {};
  head_ = 0;
  size_ = 0;
}

std::optional<AudioPacket> backlog_push_packet(SendBacklog& backlog, AudioPacket packet) {
  if (backlog.streaming) return packet;
  backlog.packets.push_back(std::move(packet));
  // Each push adds one packet, so the size passes the cap by at most one and a single pop of the
  // oldest restores it.
  if (backlog.packets.size() > BACKLOG_MAX_PACKETS) {
    backlog.packets.pop_front();  // freed here
    ++backlog.dropped;
  }
  return std::nullopt;
}

std::optional<ClientMessage> backlog_offer_message(SendBacklog& backlog, ClientMessage message) {
  if (backlog.streaming) return message;
  backlog.pending = std::move(message);
  return std::nullopt;
}

std::vector<Outgoing> backlog_set_streaming(SendBacklog& backlog, bool on) {
  std::vector<Outgoing> out;
  if (!on) {
    backlog.streaming = false;
    backlog_clear(backlog);
    return out;
  }
  // A repeated on, or an on before the server is ready, returns nothing and leaves everything
  // waiting.
  if (!backlog.server_ready || backlog.streaming) return out;
  backlog.streaming = true;
  out.reserve(backlog.packets.size() + 1);
  while (!backlog.packets.empty()) out.push_back({Outgoing::Audio{backlog.packets.pop_front()}});
  if (backlog.pending) {
    out.push_back({Outgoing::Message{std::move(*backlog.pending)}});
    backlog.pending.reset();
  }
  return out;
}

void backlog_clear(SendBacklog& backlog) {
  backlog_drop_audio(backlog);
  backlog_drop_picture(backlog);
}

void backlog_drop_audio(SendBacklog& backlog) {
  backlog.packets.clear();
}

void backlog_drop_picture(SendBacklog& backlog) {
  backlog.pending.reset();
}

}  // namespace tarnix
