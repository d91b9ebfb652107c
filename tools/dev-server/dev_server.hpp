#pragma once
// A local development server: the Velmora server's side of the desktop protocol, on loopback, for
// development runs and as the peer of the program's integration tests.
//
// It pairs a computer (a code, approved by itself after a short delay), welcomes it with projects,
// confirms and ends meetings, hands out web tickets, offers an update when asked, and answers pings. A
// meeting belongs to the computer's token, not to one connection: it stays open when the connection drops,
// the next "welcome" carries it, and "meeting_resume" takes it up again. It reports on one line each what
// it receives: messages by kind, seconds of audio per channel with their level, captures with their size,
// and audio that comes on a connection before its meeting was confirmed there. Tokens and tickets are
// never reported.
//
// For measuring the program against a server that misbehaves, a hostile mode makes it send, on every
// connection once it has welcomed the computer, one kind of trouble again and again (see `Hostile`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnix::dev {

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

struct DevProject {
  std::string id;
  std::string name;
};

// What a hostile server sends after each "welcome", every second while the connection lasts (the agents
// without pause).
enum class Hostile {
  None,
  Oversize,   // an "agent" message of 2 MiB
  Nested,     // a message nested 100,000 levels deep
  Values,     // a message of a million small values (2 MB)
  ValuesFit,  // a "projects" message of as many small projects as fit in 1 MiB
  Control,    // control characters in every text field of "welcome" and of every other message kind;
              // the connection then closes with such a reason
  Agents,     // a thousand "agent" messages a second
};
// The mode named by its text ("oversize", "nested", "values", "values-fit", "control", "agents").
std::optional<Hostile> hostile_from_name(std::string_view name);

struct DevServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;       // 0: a free port chosen by the system
  std::optional<TlsFiles> tls;  // wss:// when given, ws:// otherwise
  std::chrono::milliseconds approve_after{1500};
  // A development server takes any token in "hello"; when false, only the tokens it gave out in this run.
  bool accept_any_token = true;
  // For tests of a client's shutdown: after a client's "meeting_end" the server reads nothing more from it
  // for this long, so that the client's close gets no answer meanwhile (0: never held).
  std::chrono::milliseconds hold_after_meeting_end{0};
  std::vector<DevProject> projects = {{"p-demo", "Demo"}, {"p-team", "Team meetings"}};
  // Receives every report line; standard output when empty. Called on the server's thread.
  std::function<void(std::string_view)> report;
  // Receives every binary message with the number of its client, for tests. Called on the server's thread.
  std::function<void(std::uint64_t client, std::string_view bytes)> on_audio;
  Hostile hostile = Hostile::None;
};

class DevServer {
 public:
  static Result<std::unique_ptr<DevServer>> start(DevServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  std::uint16_t port() const;
  // The address the program connects to: "ws://127.0.0.1:{port}/desktop" (or wss://).
  std::string url() const;

  // Sends an "update" offer to every connected client.
  void offer_update(std::string version, std::string url);
  // Ends every meeting going on with "meeting_ended" and the reason.
  void end_meetings(std::string reason);
  // Drops every connection without a closing message, as a network that fails; meetings stay open.
  void drop_connections();
  // Closes the listener and every connection and joins the server's thread.
  void stop();

  struct Impl;

 private:
  explicit DevServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::dev
