// lookup_left_behind: run inside a network namespace whose name server is 127.0.0.1 (see system_test.sh).
// Is that name server itself, silent at first; starts the app's run time and a connection to a server
// whose name must be looked up, ends both while the lookup waits for an answer, and only then lets the
// name server answer. The lookup thread, left behind, ends after the run time is gone; nothing it lets go
// of may be freed memory by then (a sanitizer build ends this program with its report if it is).
// Prints "the lookup ended after the run time" and exits 0 once that thread has ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.hpp"
#include "base/channel.hpp"
#include "base/queue_sizes.hpp"
#include "net/connection.hpp"
#include "tests/support/thread_names.hpp"

namespace {

using namespace std::chrono_literals;

// A name server on UDP 127.0.0.1:53 that keeps every question until told to answer, then answers each
// (those kept and those to come) that the name does not exist.
class HeldNameServer {
 public:
  bool start() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("lookup_left_behind: cannot listen on port 53");
      return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~HeldNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool wait_asked(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!asked_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return asked_;
  }
  void answer() { answer_ = true; }

 private:
  struct Question {
    std::vector<unsigned char> bytes;
    sockaddr_in from{};
  };

  void serve() {
    std::vector<Question> held;
    while (!stop_) {
      if (answer_) {
        for (const Question& q : held) reply(q);
        held.clear();
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      Question q;
      q.bytes.resize(512);
      socklen_t length = sizeof q.from;
      const ssize_t n =
          recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &length);
      if (n < 12) continue;
      q.bytes.resize(static_cast<std::size_t>(n));
      asked_ = true;
      held.push_back(std::move(q));
    }
  }

  // The header with "response, no such name" and the question alone.
  void reply(const Question& q) {
    std::size_t end = 12;
    while (end < q.bytes.size() && q.bytes[end] != 0) end += q.bytes[end] + 1u;
    end += 1 + 4;
    if (end > q.bytes.size()) return;
    std::vector<unsigned char> out(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    out[2] = static_cast<unsigned char>(0x80 | (q.bytes[2] & 0x79));  // response, the opcode and RD kept
    out[3] = 0x80 | 3;                                                // recursion available, NXDOMAIN
    out[4] = 0, out[5] = 1;                                           // one question
    std::memset(out.data() + 6, 0, 6);                                // no answer, authority, extra
    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> asked_{false};
  std::atomic<bool> answer_{false};
};

int fail(const char* what) {
  std::fprintf(stderr, "lookup_left_behind: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  using namespace tarnix;
  HeldNameServer name_server;
  if (!name_server.start()) return 1;

  auto started = Runtime::start();
  if (!started) return fail("the run time did not start");
  std::unique_ptr<Runtime> runtime = std::move(started.value());

  auto [commands_tx, commands_rx] = unbounded_channel<ConnCommand>();
  auto [audio_tx, audio_rx] = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
  auto [pictures_tx, pictures_rx] = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
  auto [events_tx, events_rx] = unbounded_channel<CoreEvent>();
  ConnState state;
  state.url = "wss://velmora.lookup-left-behind.test/desktop";
  state.commands = std::move(commands_rx);
  state.audio = std::move(audio_rx);
  state.pictures = std::move(pictures_rx);
  state.events = std::move(events_tx);
  std::future<void> connection = spawn_connection(runtime->executor(), std::move(state), NetEnv::system());
  commands_tx.send(ConnCommand{ConnCommand::Connect{}});
  if (!name_server.wait_asked(20s)) return fail("the connection did not look the server's name up");

  commands_tx.send(ConnCommand{ConnCommand::Close{}});
  if (connection.wait_for(5s) != std::future_status::ready) {
    return fail("the connection did not end while its lookup waited");
  }
  runtime->shutdown();
  runtime.reset();

  name_server.answer();
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::vector<std::string> names = testing::thread_names();
    if (std::find(names.begin(), names.end(), "tarnix-lookup") == names.end()) break;
    if (std::chrono::steady_clock::now() > end) return fail("the lookup did not end once answered");
    std::this_thread::sleep_for(10ms);
  }
  std::printf("the lookup ended after the run time\n");
  return 0;
}
