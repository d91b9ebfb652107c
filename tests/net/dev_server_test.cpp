// The development server as the peer of the whole stack: the protocol's round trips, and a server that is
// restarted under a connected client.
#include <gtest/gtest.h>

#include "core/overload.hpp"
#include "dev-server/dev_server.hpp"
#include "tests/net/net_support.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

// The development server's report lines, kept for the test.
class Reports {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    };
  }
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, PATIENCE, [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "the server did not report: " << text;
    return seen;
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

const Device DEVICE{"desk", "linux", "0.3.6"};

template <class Kind>
const Kind* server_message(const std::optional<CoreEvent>& event) {
  auto* from = event_as<CoreEvent::FromServer>(event);
  return from ? std::get_if<Kind>(&from->message.kind) : nullptr;
}

TEST(DevServer, SpeaksTheWholeProtocol) {
  LogCapture log;
  Reports reports;
  dev::DevServerOptions options;
  options.approve_after = 0ms;
  options.report = reports.sink();
  auto started = dev::DevServer::start(options);
  ASSERT_TRUE(started.ok());
  dev::DevServer& server = **started;
  ConnHarness harness(server.url());
  harness.command(ConnCommand::Connect{});
  ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));

  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::PairStart{DEVICE}}});
  auto code = harness.next_event();
  ASSERT_TRUE(server_message<ServerMessage::PairCode>(code));
  auto paired_event = harness.next_event();
  auto* paired = server_message<ServerMessage::Paired>(paired_event);
  ASSERT_TRUE(paired);
  EXPECT_FALSE(paired->token.empty());

  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::Hello{paired->token, DEVICE}}});
  auto welcome_event = harness.next_event();
  auto* welcome = server_message<ServerMessage::Welcome>(welcome_event);
  ASSERT_TRUE(welcome);
  ASSERT_FALSE(welcome->projects.empty());

  harness.command(ConnCommand::Send{
      ClientMessage{ClientMessage::MeetingStart{welcome->projects[0].id, "zoom", std::nullopt, "en"}}});
  auto meeting_event = harness.next_event();
  auto* meeting = server_message<ServerMessage::Meeting>(meeting_event);
  ASSERT_TRUE(meeting);
  harness.command(ConnCommand::Stream{true});
  for (int i = 0; i < 10; ++i) harness.audio.send(packet_of(1, 3277));  // 100 ms each at -20 dBFS
  harness.pictures.send(ClientMessage{ClientMessage::Capture{"image/jpeg", std::string(400, 'Q'), 4, 3}});
  reports.wait_for("audio channel 1: 1.0 s, level -20.0 dBFS");
  reports.wait_for("capture 4x3, 300 bytes");

  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::WebTicket{}}});
  auto ticket_event = harness.next_event();
  auto* ticket = server_message<ServerMessage::WebTicket>(ticket_event);
  ASSERT_TRUE(ticket && ticket->ticket);

  server.offer_update("9.9.9", "https://example.org/download");
  auto update_event = harness.next_event();
  auto* update = server_message<ServerMessage::Update>(update_event);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "9.9.9");

  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::MeetingEnd{}}});
  auto ended_event = harness.next_event();
  auto* ended = server_message<ServerMessage::MeetingEnded>(ended_event);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->meeting_id, meeting->meeting.id);

  for (const char* kind : {"pair_start", "hello", "meeting_start", "web_ticket", "meeting_end"}) {
    EXPECT_EQ(reports.count(fmt::format(": {}", kind)), 1u) << kind;
  }
  for (const std::string& line : reports.lines()) {
    EXPECT_EQ(line.find(paired->token), std::string::npos) << line;
    EXPECT_EQ(line.find(*ticket->ticket), std::string::npos) << line;
  }
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(paired->token), std::string::npos) << line;
}

TEST(DevServer, ARestartedServerIsReconnectedAndGreetedAgain) {
  LogCapture log;
  Reports reports;
  dev::DevServerOptions options;
  options.report = reports.sink();
  auto first = dev::DevServer::start(options);
  ASSERT_TRUE(first.ok());
  std::unique_ptr<dev::DevServer> server = std::move(first).value();
  options.port = server->port();
  ConnHarness harness(server->url());
  harness.command(ConnCommand::Connect{});

  // The app's part: "hello" again on every opened connection.
  auto opened_and_greeted = [&] {
    ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
    harness.command(ConnCommand::Send{ClientMessage{ClientMessage::Hello{"token", DEVICE}}});
    ASSERT_TRUE(server_message<ServerMessage::Welcome>(harness.next_event()));
  };
  opened_and_greeted();
  std::size_t from = 0;
  for (int restart = 1; restart <= 3; ++restart) {
    server->stop();
    server.reset();
    ASSERT_TRUE(event_as<CoreEvent::ConnectionLost>(harness.next_event())) << restart;
    auto started = dev::DevServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    server = std::move(started).value();
    // The delay doubles over these short sessions: 1, 2, 4 s; the first retry finds the server back.
    const int delay = 1 << (restart - 1);
    auto at = log.wait_for(fmt::format("trying again in {} s", delay), from);
    ASSERT_TRUE(at);
    from = *at + 1;
    harness.advance(std::chrono::seconds(delay));
    opened_and_greeted();
  }
  EXPECT_EQ(reports.count(": hello"), 4u);
  EXPECT_EQ(log.count("cannot connect"), 0u);
}

// A small app loop: the connection's events go to the real core, whose connection effects become commands.
class CoreOnConnection {
 public:
  explicit CoreOnConnection(ConnHarness& harness) : harness_(harness) {
    core_.device = DEVICE;
    core_.language = "en";
    core_.token = "token";
    core_.web_url = "http://localhost";
  }
  CoreState& core() { return core_; }

  void feed(CoreEvent event) {
    for (Effect& effect : handle_event(core_, std::move(event), 1'000'000)) {
      std::visit(Overload{
                     [&](Effect::Connect&) { harness_.command(ConnCommand::Connect{}); },
                     [&](Effect::Disconnect&) { harness_.command(ConnCommand::Disconnect{}); },
                     [&](Effect::Send& e) { harness_.command(ConnCommand::Send{std::move(e.message)}); },
                     [&](Effect::Stream& e) { harness_.command(ConnCommand::Stream{e.on}); },
                     [](auto&) {},
                 },
                 effect.kind);
    }
  }
  // Feeds the connection's events until one that `wanted` picks has been fed; false when none came.
  bool feed_until(const std::function<bool(const CoreEvent&)>& wanted) {
    while (std::optional<CoreEvent> event = harness_.next_event()) {
      if (std::holds_alternative<CoreEvent::FromServer>(event->kind)) harness_.inbox->taken();
      const bool found = wanted(*event);
      feed(std::move(*event));
      if (found) return true;
    }
    return false;
  }
  template <class Kind>
  bool feed_until_server_says() {
    return feed_until([](const CoreEvent& e) {
      auto* from = std::get_if<CoreEvent::FromServer>(&e.kind);
      return from && std::holds_alternative<Kind>(from->message.kind);
    });
  }

 private:
  ConnHarness& harness_;
  CoreState core_;
};

TEST(DevServer, TheBacklogOfADroppedConnectionGoesOutOldestFirstOnceTheResumedMeetingIsConfirmed) {
  LogCapture log;
  Reports reports;
  // What reached the server: the client's number and the first sample of each packet.
  using Heard = std::vector<std::pair<std::uint64_t, std::int16_t>>;
  std::mutex audio_mutex;
  std::condition_variable audio_came;
  Heard audio;
  auto heard = [&](std::size_t count) {
    std::unique_lock lock(audio_mutex);
    audio_came.wait_for(lock, PATIENCE, [&] { return audio.size() >= count; });
    return audio;
  };
  dev::DevServerOptions options;
  options.report = reports.sink();
  options.on_audio = [&](std::uint64_t client, std::string_view bytes) {
    {
      std::lock_guard lock(audio_mutex);
      audio.emplace_back(client, static_cast<std::int16_t>(static_cast<unsigned char>(bytes[1]) |
                                                           (static_cast<unsigned char>(bytes[2]) << 8)));
    }
    audio_came.notify_all();
  };
  auto started = dev::DevServer::start(options);
  ASSERT_TRUE(started.ok());
  dev::DevServer& server = **started;
  ConnHarness harness(server.url());
  CoreOnConnection app(harness);

  // Live: welcomed, listening to the whole computer, the meeting confirmed, audio streaming.
  app.feed(CoreEvent{CoreEvent::Started{}});
  ASSERT_TRUE(app.feed_until_server_says<ServerMessage::Welcome>());
  app.feed(CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::ListenSystem{}}}});
  ASSERT_TRUE(app.feed_until_server_says<ServerMessage::Meeting>());
  harness.audio.send(packet_of(0, 1, 4));
  ASSERT_EQ(heard(1), (Heard{{1, 1}}));

  // The network fails; the call goes on, and its audio waits for the next connection.
  server.drop_connections();
  ASSERT_TRUE(app.feed_until(
      [](const CoreEvent& e) { return std::holds_alternative<CoreEvent::ConnectionLost>(e.kind); }));
  for (std::int16_t v = 10; v <= 14; ++v) harness.audio.send(packet_of(0, v, 4));
  log.wait_for("trying again in 1 s");
  harness.advance(1s);

  // The next connection: welcomed with the meeting still open, the meeting resumed; nothing streams
  // before the server confirms it there.
  ASSERT_TRUE(app.feed_until_server_says<ServerMessage::Welcome>());
  reports.wait_for("client 2: welcomed desk (linux 0.3.6), meeting m-1 open");
  ASSERT_TRUE(app.feed_until_server_says<ServerMessage::Meeting>());
  reports.wait_for("client 2: meeting m-1 resumed");
  EXPECT_EQ(heard(6), (Heard{{1, 1}, {2, 10}, {2, 11}, {2, 12}, {2, 13}, {2, 14}}));
  EXPECT_EQ(reports.count("audio before its meeting"), 0u);
  EXPECT_TRUE(app.core().listening && app.core().listening->meeting_confirmed);
}

}  // namespace
}  // namespace tarnix::testing
