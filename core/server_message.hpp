#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/server_records.hpp"

namespace tarnix {

enum class AgentKind : std::uint8_t { Said, Suggested };

// One text message from the server.
struct ServerMessage {
  struct PairCode {
    std::string code;
    std::uint64_t expires_at = 0;
    std::optional<std::string> web;
    bool operator==(const PairCode&) const = default;
  };
  struct Paired {
    std::string token;  // a secret: never logged
    User user;
    std::string device_id;
    bool operator==(const Paired&) const = default;
  };
  struct Welcome {
    User user;
    std::string device_id;
    std::vector<Project> projects;
    std::optional<::tarnix::Meeting> meeting;
    std::optional<std::string> last_project_id;
    std::optional<std::string> web;
    bool operator==(const Welcome&) const = default;
  };
  struct Denied {
    std::string reason;
    bool operator==(const Denied&) const = default;
  };
  struct Projects {
    std::vector<Project> projects;
    bool operator==(const Projects&) const = default;
  };
  struct Meeting {
    ::tarnix::Meeting meeting;
    bool operator==(const Meeting&) const = default;
  };
  struct MeetingEnded {
    std::string meeting_id;
    std::string reason;
    bool operator==(const MeetingEnded&) const = default;
  };
  struct Agent {
    std::string meeting_id;
    AgentKind kind = AgentKind::Said;
    std::string text;
    bool operator==(const Agent&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct WebTicket {
    std::optional<std::string> ticket;  // a secret: never logged
    std::optional<std::uint64_t> expires_at;
    std::optional<std::string> reason;
    bool operator==(const WebTicket&) const = default;
  };
  struct Update {
    std::string version;
    std::string url;
    bool operator==(const Update&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  using Kind = std::variant<PairCode, Paired, Welcome, Denied, Projects, Meeting, MeetingEnded, Agent, Error,
                            WebTicket, Update, Pong, Unknown>;
  Kind kind;

  bool operator==(const ServerMessage&) const = default;
};

// Reads the text of one message from the server: the message, or the text of the fault that refuses it.
// Pure: it logs nothing and keeps nothing between calls.
std::variant<ServerMessage, std::string> read_server_message(std::string_view text);

// The kind that a decoded "t" text selects, default-constructed; `Unknown` for any text outside the table.
ServerMessage::Kind read_server_message_tag(std::string_view tag);

// "said" or "suggested"; any other text gives the fault text.
std::variant<AgentKind, std::string> agent_kind_from_name(std::string_view name);

}  // namespace tarnix
