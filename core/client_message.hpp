#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/server_records.hpp"

namespace tarnix {

// The computer as the server knows it, sent with "pair_start" and "hello".
struct Device {
  std::string name;
  std::string os;
  std::string version;
  bool operator==(const Device&) const = default;
};

// A message the program sends to the server as one JSON text, tagged by "t".
struct ClientMessage {
  struct PairStart {
    Device device;
    bool operator==(const PairStart&) const = default;
  };
  struct Hello {
    std::string token;  // a secret: never logged
    Device device;
    bool operator==(const Hello&) const = default;
  };
  struct MeetingStart {
    std::string project_id;
    std::string app;
    std::optional<std::string> title;
    std::optional<std::string> lang;
    bool operator==(const MeetingStart&) const = default;
  };
  struct MeetingResume {
    std::string meeting_id;
    bool operator==(const MeetingResume&) const = default;
  };
  struct MeetingEnd {
    bool operator==(const MeetingEnd&) const = default;
  };
  struct Capturing {
    ::tarnix::Capturing sources;
    bool operator==(const Capturing&) const = default;
  };
  struct Capture {
    std::string media_type;
    std::string data;  // base64 of the JPEG bytes; megabytes, so moved, never copied
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Capture&) const = default;
  };
  struct WebTicket {
    bool operator==(const WebTicket&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };

  using Kind = std::variant<PairStart, Hello, MeetingStart, MeetingResume, MeetingEnd, Capturing, Capture,
                            WebTicket, Ping>;
  Kind kind;

  bool operator==(const ClientMessage&) const = default;
};

// The wire tag of a message's kind; also its name in log lines.
std::string_view kind_name(const ClientMessage& message);

// Why a message could not be written as JSON text.
struct WriteError {
  std::string text;
  bool operator==(const WriteError&) const = default;
};

// The message's wire form: one compact JSON object, "t" first, then the kind's members in their order,
// absent optional members left out. A text that is not valid UTF-8 makes it fail: the server would refuse
// the whole message.
std::variant<std::string, WriteError> write_client_message(const ClientMessage& message);

}  // namespace tarnix
