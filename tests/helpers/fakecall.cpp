// A stand-in for a meeting app in the integration tests. It is hard-linked under the executable names
// the call-app classifier knows ("zoom", "chrome", ...), so /proc/<pid>/exe names it like the real app.
//
//   fakecall [--play HZ] [--sink NAME | --feed FILE] [--record SOURCE] [--size WxH] [--iconic]
//            [--color RRGGBB] [--window TITLE]... [--no-net-wm-pid] [--stay SECONDS] [--child NAME ARGS...]
//
// --feed writes the --play tone into FILE (a named pipe) instead of playing it, as 16-bit mono at 48 kHz in
// real time, without being a client of the sound server: it feeds a pipe source, a microphone whose sound
// is known, which no capture of playback streams can hear.
// --size, --iconic and --color apply to the windows named after them. --child starts the hard link NAME
// (beside this program) with the remaining arguments. Once every stream runs, every window is managed
// by the window manager and the child is ready, it prints "ready" on standard output; it then runs until
// SIGTERM/SIGINT (or --stay seconds), stops its child and ends.
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct WindowSpec {
  std::string title;
  std::uint16_t width = 320;
  std::uint16_t height = 240;
  bool iconic = false;
  std::uint32_t color = 0x3060a0;
};

struct Options {
  std::optional<double> play_hz;
  std::optional<std::string> sink;
  std::optional<std::string> feed;
  std::optional<std::string> record;
  std::vector<WindowSpec> windows;
  bool net_wm_pid = true;
  std::optional<unsigned> stay;
  std::optional<std::string> child;
  std::vector<std::string> child_args;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "fakecall: %s\n", text.c_str());
  std::_Exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  WindowSpec next;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--play") {
      o.play_hz = std::stod(value());
    } else if (a == "--sink") {
      o.sink = value();
    } else if (a == "--feed") {
      o.feed = value();
    } else if (a == "--record") {
      o.record = value();
    } else if (a == "--size") {
      const std::string v = value();
      unsigned w = 0, h = 0;
      if (std::sscanf(v.c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0) die("bad size " + v);
      next.width = static_cast<std::uint16_t>(w);
      next.height = static_cast<std::uint16_t>(h);
    } else if (a == "--iconic") {
      next.iconic = true;
    } else if (a == "--color") {
      next.color = static_cast<std::uint32_t>(std::stoul(value(), nullptr, 16));
    } else if (a == "--window") {
      next.title = value();
      o.windows.push_back(next);
      next.iconic = false;
    } else if (a == "--no-net-wm-pid") {
      o.net_wm_pid = false;
    } else if (a == "--stay") {
      o.stay = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--child") {
      o.child = value();
      for (++i; i < argc; ++i) o.child_args.emplace_back(argv[i]);
    } else {
      die("unknown argument " + a);
    }
  }
  return o;
}

void play(double hz, std::optional<std::string> sink, std::atomic<bool>& ready) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  int err = 0;
  // A short buffer, as a call app keeps: the server then renders (and its monitors deliver) in short
  // blocks, instead of the 2 s a stream gets by default.
  pa_buffer_attr attr{};
  attr.maxlength = attr.minreq = attr.prebuf = attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec));
  pa_simple* s = pa_simple_new(nullptr, "fakecall", PA_STREAM_PLAYBACK, sink ? sink->c_str() : nullptr,
                               "tone", &spec, nullptr, &attr, &err);
  if (!s) die(std::string("cannot play: ") + pa_strerror(err));
  ready = true;
  std::vector<float> block(480);
  double phase = 0;
  const double step = 2 * M_PI * hz / spec.rate;
  for (;;) {
    for (float& v : block) {
      v = static_cast<float>(0.5 * std::sin(phase));
      phase = std::fmod(phase + step, 2 * M_PI);
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
      die(std::string("cannot play: ") + pa_strerror(err));
    }
  }
}

void feed(double hz, const std::string& path, std::atomic<bool>& ready) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  ready = true;
  constexpr double RATE = 48000;
  std::vector<std::int16_t> block(480);  // 10 ms
  double phase = 0;
  const double step = 2 * M_PI * hz / RATE;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t written = 0;
  for (;;) {
    for (std::int16_t& v : block) {
      v = static_cast<std::int16_t>(16384 * std::sin(phase));
      phase = std::fmod(phase + step, 2 * M_PI);
    }
    const auto* bytes = reinterpret_cast<const char*>(block.data());
    std::size_t left = block.size() * sizeof(std::int16_t);
    while (left > 0) {
      const ssize_t n = write(fd, bytes, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("cannot feed " + path);
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    written += block.size();
    // Real time, a block ahead at most: the pipe holds what the source has not read yet.
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<std::int64_t>((written - block.size()) * 1e6 / RATE)));
  }
}

void record(const std::string& source, std::atomic<bool>& ready) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "fakecall", PA_STREAM_RECORD, source.empty() ? nullptr : source.c_str(),
                    "record", &spec, nullptr, nullptr, &err);
  if (!s) die(std::string("cannot record from ") + source + ": " + pa_strerror(err));
  ready = true;
  std::vector<char> block(640);
  for (;;) {
    if (pa_simple_read(s, block.data(), block.size(), &err) < 0) {
      die(std::string("cannot record: ") + pa_strerror(err));
    }
  }
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) die(std::string("cannot intern ") + name);
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

// Opens the windows and waits until the window manager manages each one (it sets WM_STATE).
void open_windows(const Options& o, std::atomic<bool>& ready) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) die("cannot reach the X server");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  const xcb_atom_t net_wm_pid = atom(c, "_NET_WM_PID");
  const xcb_atom_t wm_state = atom(c, "WM_STATE");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());

  std::vector<xcb_window_t> waiting;
  for (const WindowSpec& w : o.windows) {
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {w.color,
                                    XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w.width, w.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const auto len = static_cast<std::uint32_t>(w.title.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, net_wm_name, utf8, 8, len, w.title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, len,
                        w.title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 18,
                        "fakecall\0Fakecall");
    if (o.net_wm_pid) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(std::strlen(host)), host);
    }
    xcb_size_hints_t size{};
    xcb_icccm_size_hints_set_position(&size, 1, 0, 0);
    xcb_icccm_size_hints_set_size(&size, 1, w.width, w.height);
    xcb_icccm_set_wm_normal_hints(c, win, &size);
    xcb_icccm_wm_hints_t hints{};
    xcb_icccm_wm_hints_set_input(&hints, 1);
    if (w.iconic) {
      xcb_icccm_wm_hints_set_iconic(&hints);
    } else {
      xcb_icccm_wm_hints_set_normal(&hints);
    }
    xcb_icccm_set_wm_hints(c, win, &hints);
    xcb_map_window(c, win);
    waiting.push_back(win);
  }
  xcb_flush(c);

  auto managed = [&](xcb_window_t win) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, win, wm_state, wm_state, 0, 2), nullptr);
    const bool ok = r && r->type == wm_state && xcb_get_property_value_length(r) >= 4;
    std::free(r);
    return ok;
  };
  while (!waiting.empty()) {
    std::erase_if(waiting, managed);
    if (waiting.empty()) break;
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    if (!e) die("lost the X server");
    std::free(e);
  }
  ready = true;
  // Keep the connection (and with it the windows) until the process ends.
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
  die("lost the X server");
}

pid_t start_child(const Options& o, int& ready_fd) {
  const std::string self = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot find myself");
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  const std::string path = self.substr(0, self.rfind('/') + 1) + *o.child;
  int fds[2];
  if (pipe(fds) != 0) die("cannot make a pipe");
  const pid_t pid = fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(o.child->c_str()));
    for (const std::string& a : o.child_args) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path.c_str(), args.data());
    std::_Exit(127);
  }
  close(fds[1]);
  ready_fd = fds[0];
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  // Every thread inherits the blocked signals; the main thread alone takes them with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGALRM);
  sigaddset(&stop, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pid_t child = 0;
  if (o.child) {
    int fd = -1;
    child = start_child(o, fd);
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || std::string(buf, static_cast<std::size_t>(n)).find("ready") == std::string::npos) {
      die("the child did not start");
    }
    close(fd);
  }

  // Started by the test harness, standard input is a pipe whose other end only the test process holds: its
  // end of file means the test is gone, and so should this be.
  struct stat in {};
  if (fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode)) {
    std::thread([] {
      char buf[64];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }

  std::atomic<bool> play_ready{!o.play_hz}, record_ready{!o.record}, windows_ready{o.windows.empty()};
  if (o.play_hz && o.feed) {
    std::thread(feed, *o.play_hz, *o.feed, std::ref(play_ready)).detach();
  } else if (o.play_hz) {
    std::thread(play, *o.play_hz, o.sink, std::ref(play_ready)).detach();
  }
  if (o.record) std::thread(record, *o.record, std::ref(record_ready)).detach();
  if (!o.windows.empty()) std::thread(open_windows, std::cref(o), std::ref(windows_ready)).detach();
  while (!(play_ready && record_ready && windows_ready)) usleep(5000);
  std::printf("ready\n");
  std::fflush(stdout);

  if (o.stay) alarm(*o.stay);
  for (;;) {
    int sig = 0;
    sigwait(&stop, &sig);
    if (sig == SIGCHLD) {
      if (child > 0 && waitpid(child, nullptr, WNOHANG) == child) child = 0;
      continue;
    }
    break;
  }
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  std::_Exit(0);
}
