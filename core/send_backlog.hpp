#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/audio.hpp"
#include "core/client_message.hpp"

namespace tarnix {

// How many audio packets of both sources together wait for the stream to go live: the last 10 s.
inline constexpr std::size_t BACKLOG_MAX_PACKETS = 100;

// One item to send now.
struct Outgoing {
  struct Audio {
    AudioPacket packet;  // one binary message
  };
  struct Message {
    ClientMessage message;  // one JSON text message
  };
  using Kind = std::variant<Audio, Message>;
  Kind kind;
};

// A first-in first-out queue of packets on a ring of slots that only grows (to BACKLOG_MAX_PACKETS + 1), so
// that a full backlog keeps reusing its storage. Packets are moved in and out, never copied.
class PacketQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // 0 is the oldest.
  const AudioPacket& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  void push_back(AudioPacket packet);
  AudioPacket pop_front();
  // Frees every packet; keeps the slots.
  void clear();

 private:
  std::vector<AudioPacket> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// What waits for the stream to go live: the newest audio packets and the newest picture message.
struct SendBacklog {
  PacketQueue packets;                   // oldest first, at most BACKLOG_MAX_PACKETS after a push
  std::optional<ClientMessage> pending;  // the newest picture message
  std::uint64_t dropped = 0;             // packets pushed out of the full queue; only grows
  bool streaming = false;                // live: items go out at once
  bool server_ready = false;  // a meeting is confirmed on this connection; set and cleared by the connection
};

// Gives the packet back when it is to be sent now, or keeps it.
std::optional<AudioPacket> backlog_push_packet(SendBacklog& backlog, AudioPacket packet);

// Gives the picture message back when it is to be sent now, or keeps it in place of the one waiting.
std::optional<ClientMessage> backlog_offer_message(SendBacklog& backlog, ClientMessage message);

// Off: stops being live and drops what waits (not counted as dropped). On, only while the server is ready and
// not yet live: goes live and gives back everything that waited, audio oldest first, the picture last.
std::vector<Outgoing> backlog_set_streaming(SendBacklog& backlog, bool on);

// Drops every waiting item; the flags and the count stay.
void backlog_clear(SendBacklog& backlog);

// Drop only the waiting audio packets, or only the waiting picture (the flags and the count stay): the end
// marks of a listen session's audio and pictures come on two queues, and each must leave alone what a later
// session already put on the other.
void backlog_drop_audio(SendBacklog& backlog);
void backlog_drop_picture(SendBacklog& backlog);

}  // namespace tarnix
