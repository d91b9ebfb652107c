#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "net/probe.hpp"
#include "net/server_inbox.hpp"
#include "net/ws_url.hpp"

namespace tarnix {
namespace {

TEST(WsUrl, ReadsWhatAConnectionNeeds) {
  struct Case {
    const char* text;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
    bool ip;
  };
  const Case cases[] = {
      {"wss://acme.example.org/desktop", true, "acme.example.org", 443, "acme.example.org", "/desktop",
       false},
      {"wss://acme.example.org:8443/desktop?x=1#f", true, "acme.example.org", 8443, "acme.example.org:8443",
       "/desktop?x=1", false},
      {"ws://localhost:4317/desktop", false, "localhost", 4317, "localhost:4317", "/desktop", false},
      {"ws://127.0.0.1", false, "127.0.0.1", 80, "127.0.0.1", "/", true},
      {"ws://[::1]:9/desktop", false, "::1", 9, "[::1]:9", "/desktop", true},
      {"WSS://10.0.0.2?a", true, "10.0.0.2", 443, "10.0.0.2", "/?a", true},
  };
  for (const Case& c : cases) {
    Result<WsUrl> url = parse_ws_url(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().to_string();
    EXPECT_EQ(url->secure, c.secure) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->host_header, c.host_header) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->host_is_ip, c.ip) << c.text;
  }
}

TEST(WsUrl, RefusesWhatMustNotBeConnectedTo) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "the address is empty"},
      {"https://acme.example.org/desktop", "the address is not a ws:// or wss:// address"},
      {"ws://acme.example.org/desktop", "plain ws:// is only for this computer"},
      {"ws://192.168.1.5:4317/desktop", "plain ws:// is only for this computer"},
      {"ws://localhost.evil.org/desktop", "plain ws:// is only for this computer"},
      {"wss://user:secret@acme.example.org/desktop", "an address with user information is refused"},
      {"ws://user@localhost/desktop", "an address with user information is refused"},
      {"wss:///desktop", "the address has no host"},
      {"wss://acme.example.org:0/", "the address's port cannot be read"},
      {"wss://acme.example.org:65536/", "the address's port cannot be read"},
      {"wss://acme.example.org:44a/", "the address's port cannot be read"},
      {"wss://[::1/", "the address has an unclosed IPv6 literal"},
  };
  for (const Case& c : cases) {
    Result<WsUrl> url = parse_ws_url(c.text);
    ASSERT_FALSE(url.ok()) << c.text;
    EXPECT_TRUE(url.error().to_string().starts_with(c.why)) << c.text << ": " << url.error().to_string();
  }
}

ConnState fresh_state() {
  return ConnState{};
}

TEST(ConnectionOffline, CommandsChangeOnlyTheRecord) {
  ConnState state = fresh_state();
  apply_command_offline(state, ConnCommand{ConnCommand::Connect{}});
  EXPECT_TRUE(state.wanted);
  apply_command_offline(state, ConnCommand{ConnCommand::SetServer{"wss://b.example.org/desktop"}});
  EXPECT_EQ(state.url, "wss://b.example.org/desktop");
  apply_command_offline(state, ConnCommand{ConnCommand::Disconnect{}});
  EXPECT_FALSE(state.wanted);
  EXPECT_FALSE(state.closed);
  apply_command_offline(state, std::nullopt);  // the end of the command queue
  EXPECT_TRUE(state.closed);
}

TEST(ConnectionOffline, StreamOnChangesNothingAndOffEmptiesTheBacklog) {
  ConnState state = fresh_state();
  queue_audio_offline(state, AudioPacket{0, 1, 0});
  queue_picture_offline(state, ClientMessage{ClientMessage::Capture{"image/jpeg", "AAAA", 1, 1}});
  apply_command_offline(state, ConnCommand{ConnCommand::Stream{true}});
  EXPECT_FALSE(state.backlog.streaming);
  EXPECT_EQ(state.backlog.packets.size(), 1u);
  apply_command_offline(state, ConnCommand{ConnCommand::Stream{false}});
  EXPECT_TRUE(state.backlog.packets.empty());
  EXPECT_FALSE(state.backlog.pending.has_value());
}

TEST(ConnectionOffline, EachEndMarkDropsOnlyWhatWaitsOfItsOwnKindAndKeepsTheDropCount) {
  // The marks of an ended session come on two queues: the mark of one must not take what a later session
  // already put on the other (its first audio, its first picture).
  for (bool picture_mark : {false, true}) {
    ConnState state = fresh_state();
    for (int i = 0; i < 101; ++i) queue_audio_offline(state, AudioPacket{0, static_cast<std::uint8_t>(i), 0});
    queue_picture_offline(state, ClientMessage{ClientMessage::Capture{"image/jpeg", "AAAA", 1, 1}});
    if (picture_mark) {
      queue_picture_offline(state, ClientMessage{ClientMessage::Ping{}});
    } else {
      queue_audio_offline(state, AudioPacket{});
    }
    EXPECT_EQ(state.backlog.packets.size(), picture_mark ? BACKLOG_MAX_PACKETS : 0u) << picture_mark;
    EXPECT_EQ(state.backlog.pending.has_value(), !picture_mark) << picture_mark;
    EXPECT_EQ(state.backlog.dropped, 1u);
  }
}

TEST(ConnectionOffline, TwoPicturesLeaveTheSecond) {
  ConnState state = fresh_state();
  queue_picture_offline(state, ClientMessage{ClientMessage::Capture{"image/jpeg", "first", 1, 1}});
  queue_picture_offline(state, ClientMessage{ClientMessage::Capture{"image/jpeg", "second", 1, 1}});
  ASSERT_TRUE(state.backlog.pending.has_value());
  EXPECT_EQ(std::get<ClientMessage::Capture>(state.backlog.pending->kind).data, "second");
}

TEST(ConnectionOffline, DropsAreReportedAtTheFirstThenEveryHundred) {
  ConnState state = fresh_state();
  std::vector<std::uint64_t> reports;
  for (int i = 0; i < 100 + 302; ++i) {
    const std::uint64_t before = state.reported_drops;
    queue_audio_offline(state, AudioPacket{0, 0, 0});
    if (state.reported_drops != before) reports.push_back(state.reported_drops);
  }
  EXPECT_EQ(state.backlog.packets.size(), BACKLOG_MAX_PACKETS);
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{1, 101, 201, 301}));
}

TEST(Probe, LabelIsTheWebAddressWithoutItsScheme) {
  EXPECT_EQ(probe_label({"acme", "wss://acme.example.org/desktop", "https://acme.example.org"}),
            "acme.example.org");
  EXPECT_EQ(probe_label({"local", "ws://localhost:4317/desktop", "http://localhost:4317"}), "localhost:4317");
  EXPECT_EQ(probe_label({"odd", "wss://x/desktop", "x.example.org"}), "x.example.org");
}

}  // namespace
}  // namespace tarnix

#include "base/log.hpp"
#include "net/tls.hpp"

namespace tarnix {
namespace {

std::vector<std::string> g_net_lines;
void keep_line(LogLevel, std::string_view, std::string_view text) {
  g_net_lines.emplace_back(text);
}

TEST(ServerInbox, HoldsAtMostItsMessagesAndBytesButAlwaysOneMessage) {
  ServerInbox inbox;
  int woken = 0;
  inbox.set_wake([&] { ++woken; });
  inbox.posted(3 * SERVER_INBOX_MAX_BYTES);  // one message may go whatever its size
  EXPECT_FALSE(inbox.has_room());
  inbox.taken();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(inbox.has_room());
  inbox.posted(SERVER_INBOX_MAX_BYTES - 1);
  EXPECT_TRUE(inbox.has_room());
  inbox.posted(1);
  EXPECT_FALSE(inbox.has_room());
  inbox.withdrawn();  // the app's queue was closed: the last one takes no room
  EXPECT_TRUE(inbox.has_room());
  inbox.taken();
  for (std::size_t i = 0; i < SERVER_INBOX_MAX_MESSAGES; ++i) {
    EXPECT_TRUE(inbox.has_room()) << i;
    inbox.posted(1);
  }
  EXPECT_FALSE(inbox.has_room());
  inbox.taken();
  EXPECT_TRUE(inbox.has_room());
  // A message that never came from the session (a test's own) is not counted against it.
  for (std::size_t i = 0; i < 2 * SERVER_INBOX_MAX_MESSAGES; ++i) inbox.taken();
  EXPECT_EQ(inbox.waiting(), 0u);
}

TEST(TlsProvider, ASecondInstallationIsReportedAndChangesNothing) {
  install_tls_provider();
  boost::asio::ssl::context* first = &tls_client_context();
  g_net_lines.clear();
  set_log_sink(keep_line);
  set_log_level(LogLevel::Debug);
  install_tls_provider();
  set_log_sink(nullptr);
  set_log_level(LogLevel::Info);
  EXPECT_EQ(g_net_lines, std::vector<std::string>{"a TLS provider was installed already"});
  EXPECT_EQ(&tls_client_context(), first);
}

}  // namespace
}  // namespace tarnix
