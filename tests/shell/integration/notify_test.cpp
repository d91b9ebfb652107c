// Notifications and the yes/no question in the private desktop. Its session bus has no notification server,
// so the tests run a small one of their own that records what it is asked to show.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/icon.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/notifications.hpp"
#include "shell/tray.hpp"
#include "tests/harness/harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thread_names.hpp"

namespace tarnix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Introspection data for the fake server's one interface. `run` registers `node->interfaces[0]`,
// so this interface must stay the first and only one. The argument lists must match the formats
// `on_call` unpacks, above all the eight "Notify" inputs.
constexpr const char* kServerXml = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>
      <arg type='u' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/>
    </method>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  </interface>
</node>)";

// One "Notify" as the fake server recorded it. The strings are copies taken from the call's
// parameters. `id` is the number the server hands back, and `sender_pid` stays 0 when the bus
// could not name the caller's process.
struct Shown {
  std::uint32_t id = 0;
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::uint32_t sender_pid = 0;
};

// org.freedesktop.Notifications on its own connection, answered on a thread of its own (our side calls it
// synchronously, from any thread). It can take its time to answer "Notify", as a busy or starting server
// does.
class FakeNotificationServer {
 public:
  // Starts the server thread, then blocks until `run` reports either readiness or a failure.
  // `ready_` is set only after `loop_` exists, so `stop` can quit the loop as soon as construction
  // returns.
  FakeNotificationServer() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups and against `run` finishing before this wait
    // begins.
    changed_.wait(lock, [&] { return ready_ || !failure_.empty(); });
    if (!failure_.empty()) {
      // The lock must be dropped before joining, because `run` still takes `mutex_` in `fail` and
      // during its cleanup.
      lock.unlock();
      thread_.join();
      throw std::runtime_error(failure_);
    }
  }
  // The destructor reuses `stop`, so a server the last test already stopped is not stopped twice.
  ~FakeNotificationServer() { stop(); }

  // Can be called more than once. After the first join the thread is no longer joinable, so later
  // calls return at once.
  void stop() {
    if (!thread_.joinable()) return;
    // Quitting makes `g_main_loop_run` in `run` return, and that thread then unregisters the
    // object and closes its connection before `join` returns.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The notifications it was asked to show, answered or not.
  std::vector<Shown> shown() const {
    // The copy is taken under the lock because `on_call` appends on the server thread.
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // How many of them it has answered.
  std::size_t answered() const { return answered_; }
  // From now on "Notify" is answered after this long.
  void answer_after(std::chrono::seconds delay) { delay_ = delay; }

  // Emits "ActionInvoked" from the server's own connection, as a real server does on a click. The
  // signal has no destination, so it is broadcast.
  void invoke_action(std::uint32_t id, const char* action) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
    // The flush makes sure the signal has left before the test starts waiting for the click
    // callback.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // Records why start-up failed and wakes the constructor, which then throws this text.
  void fail(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
    changed_.notify_all();
  }

  // One "Notify" whose answer waits.
  struct Held {
    FakeNotificationServer* server;
    GDBusMethodInvocation* invocation;
    std::uint32_t id;
    bool answered = false;
  };

  // Server thread body. A private main context is pushed as thread default so the connection's
  // dispatch, the object's method calls and the delayed answers all run here, not on the GTK main
  // loop. Each start-up step runs only if the previous one succeeded, and `error` keeps the first
  // failure.
  void run() {
    GMainContext* context = g_main_context_new();
    // Stored before anything else, because `on_call` attaches its delayed answers to this context.
    context_ = context;
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A separate connection to the private session bus, so the server and the code under test talk
    // over the bus like two peers.
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(kServerXml, &error) : nullptr;
    guint registration = 0;
    if (node) {
      static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
      // The object is served at the standard path. `this` is handed to `on_call` as its user data.
      registration = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                       node->interfaces[0], &vtable, this, nullptr, &error);
    }
    GVariant* owned = nullptr;
    if (registration) {
      // Claims the well-known name only after the object is registered, so no client can reach the
      // name before it answers.
      owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "RequestName",
                                          g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    }
    // A failure at any step ends up here. The cleanup below releases whatever the earlier steps
    // did obtain.
    if (!owned) {
      fail(std::string("the fake notification server could not start: ") + (error ? error->message : "?"));
    } else {
      g_variant_unref(owned);
      loop_ = g_main_loop_new(context, FALSE);
      {
        std::lock_guard lock(mutex_);
        ready_ = true;
        changed_.notify_all();
      }
      // Blocks until `stop` quits the loop.
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    g_clear_error(&error);
    // Cleanup runs in the reverse order of set-up and is shared by the failure path. Each step is
    // undone only if it happened.
    if (registration) g_dbus_connection_unregister_object(connection_, registration);
    if (node) g_dbus_node_info_unref(node);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Pops the context only after the connection is closed and released, so nothing is left
    // dispatching on it.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Answers every method on the server thread. "Notify" is recorded, and its answer is either sent
  // at once or deferred by `delay_`. Unknown methods get the standard UnknownMethod error.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "tarnix tests", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      // Advertised capabilities. The list needs the terminating null for the "^as" conversion.
      const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The "&s" strings borrow from `parameters` and stay valid only for this call, so they are
      // copied into `shown`. "as" yields an iterator that must be freed, and "@a{sv}" a new
      // reference that must be released. `replaces` and `timeout` are read but not used.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body,
                    &actions, &hints, &timeout);
      Shown shown{0, app_name, app_icon, summary, body, {}, 0};
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // Asks the bus daemon which process sent the call. The tests use this to tell a call from
      // this process apart from one made by a notify-send child. A failed lookup leaves the pid at
      // 0.
      GVariant* pid = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (pid) {
        g_variant_get(pid, "(u)", &shown.sender_pid);
        g_variant_unref(pid);
      }
      {
        // Ids start at 1, because `next_id_` starts at 0 and is incremented first. They are
        // assigned under the same lock as the append, so `shown_` is in id order.
        std::lock_guard lock(self->mutex_);
        shown.id = ++self->next_id_;
        self->shown_.push_back(shown);
      }
      // Read once, so a change made by the test during this call cannot split one call between two
      // delays.
      const std::chrono::seconds delay = self->delay_;
      // No delay: the answer goes out now and is counted. A nonzero delay defers both to the
      // timeout below.
      if (delay.count() == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
        ++self->answered_;
        return;
      }
      // A one-shot timer on the server's own context. For example, with a 10 s delay the
      // invocation is answered 10 s later, unless the server stops first.
      GSource* later = g_timeout_source_new_seconds(static_cast<guint>(delay.count()));
      g_source_set_callback(
          later,
          [](gpointer data) -> gboolean {
            auto* held = static_cast<Held*>(data);
            // The timer fired: reply with the recorded id and mark the call answered. Returning
            // G_SOURCE_REMOVE then runs the destroy callback, which only frees the Held.
            g_dbus_method_invocation_return_value(held->invocation, g_variant_new("(u)", held->id));
            held->answered = true;
            ++held->server->answered_;
            return G_SOURCE_REMOVE;
          },
          new Held{self, invocation, shown.id},
          [](gpointer data) {
            // A server stopped before its answer still ends the call.
            auto* held = static_cast<Held*>(data);
            // Reached without an answer when the source is destroyed before firing, for instance
            // when the server's context goes away at `stop`.
            if (!held->answered) {
              g_dbus_method_invocation_return_dbus_error(held->invocation,
                                                         "org.freedesktop.DBus.Error.Failed", "stopped");
            }
            delete held;
          });
      // The source is owned by the context after attaching, so the local reference is dropped at
      // once.
      g_source_attach(later, self->context_);
      g_source_unref(later);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
  }

  // Only `run` touches the connection, loop and context after start-up. The test thread reaches
  // them only through `stop`, `invoke_action` and the atomics.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  // Atomic, because the test writes it while the server thread reads it in `on_call`.
  std::atomic<std::chrono::seconds> delay_{std::chrono::seconds(0)};
  // Incremented on the server thread and read by `answered()` without the mutex.
  std::atomic<std::size_t> answered_{0};
  GDBusConnection* connection_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards `ready_`, `failure_`, `shown_` and `next_id_`. It is mutable so the const `shown()` can
  // lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string failure_;
  std::vector<Shown> shown_;
  std::uint32_t next_id_ = 0;
};

// The clicks that reached the activation callback, and the thread they ran on.
std::atomic<int> g_clicks{0};
// Starts true and is only ever cleared. One click off the main thread is enough to make the check
// fail for the rest of the suite.
std::atomic<bool> g_clicks_on_main_thread{true};
// Set in SetUpTestSuite to the thread that runs the tests and owns the GTK main loop.
std::thread::id g_main_thread;

// The activation callback registered by each test's SetUp.
void on_click() {
  ++g_clicks;
  if (std::this_thread::get_id() != g_main_thread) g_clicks_on_main_thread = false;
}

// Dispatches everything already pending on the default context without blocking, and returns once
// nothing more is ready.
void run_pending_main_loop_work() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the GTK main loop, as the program does, until `done` holds (checked every few milliseconds; a guard
// ends a loop that would otherwise never end). True when `done` held.
template <class Pred>
bool run_main_loop_until(Pred done) {
  // `Run` lives on this stack frame. Both sources below get a pointer to it and are removed before
  // the function returns, so neither can fire after the frame is gone.
  struct Run {
    Pred done;
    GMainLoop* loop;
    bool held = false;
  } run{std::move(done), g_main_loop_new(nullptr, FALSE)};
  const guint check = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        if (run->done()) {
          run->held = true;
          g_main_loop_quit(run->loop);
        }
        // Both sources keep themselves alive until removed, so the `g_source_remove` calls below
        // always find them.
        return G_SOURCE_CONTINUE;
      },
      &run);
  // After 20 s the guard quits the loop with `held` still false, so the caller sees failure
  // instead of hanging.
  const guint guard = g_timeout_add_seconds(
      20,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Run*>(data)->loop);
        return G_SOURCE_CONTINUE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_source_remove(check);
  g_source_remove(guard);
  g_main_loop_unref(run.loop);
  return run.held;
}

// A per-desktop data folder. The icon and the tray's files go under it.
std::filesystem::path data_folder() {
  return std::filesystem::path(testing::Desktop::get().dir()) / "notify-data" / "Velmora";
}

// The whole file as bytes. It is empty when the file cannot be opened.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One server for the suite; the last test takes it away.
class Notifications : public ::testing::Test {
 protected:
  // Records the main thread before any test runs, so `on_click` can compare against it.
  static void SetUpTestSuite() {
    g_main_thread = std::this_thread::get_id();
    // Shared by all tests of the suite. Its constructor throws when the server cannot start, which
    // fails the suite's set-up.
    server_ = new FakeNotificationServer;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test starts from a successful registration with `on_click` and the default data folder,
  // whatever an earlier test registered.
  void SetUp() override {
    register_notification_identity(on_click, data_folder());
    ASSERT_TRUE(notification_identity_registered());
  }
  static FakeNotificationServer* server_;
};
FakeNotificationServer* Notifications::server_ = nullptr;

TEST_F(Notifications, RegistrationWritesTheIconFileAndSucceeds) {
  // A nested folder that already holds an icon file with other content. The registration must
  // replace it.
  const std::filesystem::path folder =
      std::filesystem::path(testing::Desktop::get().dir()) / "fresh" / "a" / "b";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "velmora-icon.png") << "an older icon"; }
  testing::LogCapture log;
  // This callback must never run: it fails the test if it is ever called.
  register_notification_identity([] { FAIL() << "a later callback is dropped"; }, folder);
  EXPECT_TRUE(notification_identity_registered());
  EXPECT_TRUE(log.at(LogLevel::Warn).empty());
  // The expected bytes are the status icon image at argument 1, compared byte for byte with the
  // file written.
  const std::vector<std::uint8_t> png = status_icon_png(1);
  EXPECT_EQ(read_bytes(folder / "velmora-icon.png"), std::string(png.begin(), png.end()));

  // Without a data folder there is no icon, and the registration still succeeds.
  register_notification_identity(on_click, std::nullopt);
  EXPECT_TRUE(notification_identity_registered());
}

// Sends a notification from an idle callback while the GTK main loop runs, then checks what the
// server recorded and that a "default" action comes back to `on_click` on the main thread.
TEST_F(Notifications, ReachTheServerAsVelmorasOwnAndAClickRunsTheCallbackOnTheMainLoop) {
  const std::size_t before = server_->shown().size();
  // Asked from another thread while the main loop runs, as the program does.
  g_idle_add(
      [](gpointer) -> gboolean {
        spawn_notification("Velmora <listens> & more", "a <b>bold</b> & \"quoted\" body");
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Waits only until the server has recorded one more notification. It does not wait for the
  // answer.
  ASSERT_TRUE(run_main_loop_until([&] { return server_->shown().size() == before + 1; }));
  const Shown shown = server_->shown().back();
  EXPECT_EQ(shown.app_name, "Velmora");
  EXPECT_EQ(shown.summary, "Velmora <listens> & more");
  // The summary arrives literally, while the body arrives escaped: "<b>" becomes "&lt;b&gt;", "&"
  // becomes "&amp;" and a double quote becomes "&quot;".
  EXPECT_EQ(shown.body, "a &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; body");
  EXPECT_THAT(shown.actions, Contains("default"));
  // The icon is named by a file URI pointing into the data folder that SetUp registered.
  EXPECT_EQ(shown.app_icon, "file://" + (data_folder() / "velmora-icon.png").string());
  // Sent by this process itself: no child was started for it.
  EXPECT_EQ(shown.sender_pid, static_cast<std::uint32_t>(getpid()));

  // The count is taken before the action, so only a click caused by this action satisfies the
  // wait.
  const int clicks = g_clicks;
  server_->invoke_action(shown.id, "default");
  EXPECT_TRUE(run_main_loop_until([&] { return g_clicks == clicks + 1; }));
  EXPECT_TRUE(g_clicks_on_main_thread);
}

// `show_notification` returns after the server has recorded each call, so all 25 are seen. Only
// the newest 20 are held by the program.
TEST_F(Notifications, TheNewestTwentyAreKeptAlive) {
  const std::size_t before = server_->shown().size();
  for (int i = 0; i < 25; ++i) show_notification({"title " + std::to_string(i), "body"});
  EXPECT_EQ(server_->shown().size(), before + 25);
  EXPECT_EQ(recent_notification_count(), 20u);
}

TEST_F(Notifications, TheNotifySendChildShowsTheTextsLiterally) {
  const std::size_t before = server_->shown().size();
  // The title mixes shell substitutions, quotes, backquotes and an option-like "-t". The child
  // must pass all of it through as plain text.
  const NotifyRequest request{"$(touch hacked) \"it's\" `x` -t", "a <b> & $HOME"};
  const Status status = show_with_notify_send(request);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  ASSERT_EQ(server_->shown().size(), before + 1);
  const Shown shown = server_->shown().back();
  EXPECT_EQ(shown.app_name, "Velmora");
  EXPECT_EQ(shown.summary, request.title);
  EXPECT_EQ(shown.body, "a &lt;b&gt; &amp; $HOME");
  // A pid other than this process shows that the notify-send child sent this notification.
  EXPECT_NE(shown.sender_pid, static_cast<std::uint32_t>(getpid()));
}

// The child holds none of this program's descriptors, close-on-exec or not (a library's may not be).
TEST_F(Notifications, TheNotifySendChildHoldsNoDescriptorOfThisProgram) {
  // A script standing in for notify-send. It writes its open descriptors, as `ls -l` of
  // /proc/self's fd folder, to "seen".
  const std::filesystem::path dir = std::filesystem::path(testing::Desktop::get().dir()) / "stand-in";
  std::filesystem::create_directories(dir);
  const std::filesystem::path marker = dir / "held-by-this-program";
  { std::ofstream(marker) << "marker"; }
  std::ofstream(dir / "notify-send") << "#!/bin/sh\nls -l /proc/$$/fd/ >'" << (dir / "seen").string()
                                     << "'\n";
  std::filesystem::permissions(dir / "notify-send", std::filesystem::perms::owner_all);
  // Opened without close-on-exec, so only the spawning code itself can keep this descriptor from
  // reaching the child.
  const int held = open(marker.c_str(), O_RDONLY);  // not close-on-exec
  const std::string path = std::getenv("PATH");
  // The script's folder goes first in PATH for this one call only. PATH is restored before any
  // assertion, so a failure cannot leave it changed.
  setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  const Status status = show_with_notify_send({"title", "body"});
  setenv("PATH", path.c_str(), 1);
  close(held);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  std::ifstream in(dir / "seen");
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An entry for descriptor 0 proves the listing ran. The marker's path must not be among the link
  // targets.
  EXPECT_THAT(seen, HasSubstr(" 0 -> "));
  EXPECT_THAT(seen, Not(HasSubstr(marker.string()))) << seen;
}

TEST_F(Notifications, NotifySendThatCannotBeFoundIsAnError) {
  const std::string path = std::getenv("PATH");
  // With PATH pointing at a folder that does not exist, notify-send cannot be found. PATH is
  // restored before any assertion.
  setenv("PATH", "/nonexistent", 1);
  const Status status = show_with_notify_send({"title", "body"});
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().to_string(), HasSubstr("notify-send: "));
  EXPECT_THAT(status.error().to_string(), HasSubstr("not found"));
}

TEST_F(Notifications, AFailedRegistrationIsWarnedOnceAndNotifySendShowsThem) {
  // A plain file where a folder is expected, so creating the data folder beneath it fails.
  const std::filesystem::path blocker = std::filesystem::path(testing::Desktop::get().dir()) / "not-a-folder";
  { std::ofstream(blocker) << "a file"; }
  testing::LogCapture log;
  register_notification_identity(on_click, blocker / "Velmora");
  EXPECT_FALSE(notification_identity_registered());
  const std::vector<std::string> warnings = log.at(LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Velmora's identity for its notifications could not be "
                                                 "registered (cannot create "));
  EXPECT_THAT(warnings[0], ::testing::EndsWith("): notify-send shows them"));

  const std::size_t before = server_->shown().size();
  // With the identity unregistered, notifications go through notify-send. The title stays literal,
  // the body is escaped, and no second warning is logged.
  show_notification({"title & <more>", "body & <more>"});
  ASSERT_EQ(server_->shown().size(), before + 1);
  const Shown shown = server_->shown().back();
  EXPECT_EQ(shown.summary, "title & <more>");
  EXPECT_EQ(shown.body, "body &amp; &lt;more&gt;");
  EXPECT_NE(shown.sender_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(log.at(LogLevel::Warn).size(), 1u) << "no warning of its own";
}

// The tray's menu as the desktop's panel reads it over D-Bus, asked from another thread and answered by the
// GTK main loop, which runs meanwhile. Empty when no answer came.
std::string tray_menu_layout_over_dbus() {
  // `done` is atomic because the asker thread sets it while the main thread polls it from the main
  // loop.
  std::atomic<bool> done{false};
  std::string layout;
  // The call must come from another thread: the menu is served by the GTK main loop, which would
  // otherwise be blocked by this synchronous call.
  std::thread asker([&] {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection) {
      const gchar* all_properties[] = {nullptr};
      // Calls the menu object at this connection's own unique name, which is this process's shared
      // session connection. The timeout is 5000 ms, and a failed or late call leaves `layout`
      // empty.
      GVariant* reply = g_dbus_connection_call_sync(connection, g_dbus_connection_get_unique_name(connection),
                                                    "/org/ayatana/NotificationItem/tarnix_desktop/Menu",
                                                    "com.canonical.dbusmenu", "GetLayout",
                                                    g_variant_new("(ii^as)", 0, -1, all_properties), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        gchar* text = g_variant_print(reply, FALSE);
        layout = text;
        g_free(text);
        g_variant_unref(reply);
      }
      g_object_unref(connection);
    }
    done = true;
  });
  // Runs the GTK main loop so the tray can answer the asker's call.
  run_main_loop_until([&] { return done.load(); });
  asker.join();
  return layout;
}

// A notification server that takes 10 s to answer holds up nothing but the notification's own thread: the
// tray and the window answer meanwhile, and the notification gives up at its time-limit without a second
// way (the server has it and may still show it).
TEST_F(Notifications, ASlowServerHoldsUpNothingButItsNotification) {
  Result<TrayIconState> tray =
      make_tray_icon(make_gtk_tray_native(data_folder() / "tray"), startup_tray_menu());
  ASSERT_TRUE(tray.ok()) << tray.error().to_string();
  // The indicator puts its menu on the bus a moment after it is made.
  std::string layout;
  // Up to 500 tries, each returning empty until the indicator has put its menu on the bus.
  for (int i = 0; i < 500 && layout.empty(); ++i) layout = tray_menu_layout_over_dbus();
  ASSERT_THAT(layout, HasSubstr("Starting")) << "the tray does not answer at all";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  testing::LogCapture log;
  // From here on the server holds each "Notify" answer for 10 s, longer than the 5 s limit in the
  // expected warning.
  server_->answer_after(std::chrono::seconds(10));
  const std::size_t before = server_->shown().size();
  const std::size_t answered_before = server_->answered();

  spawn_notification("Velmora is slow today", "its server takes its time");
  // The server has recorded the call but not answered it, so the notification's own thread is now
  // waiting.
  ASSERT_TRUE(run_main_loop_until([&] { return server_->shown().size() == before + 1; }));
  // The server holds its answer from here on, for 10 s.
  EXPECT_THAT(tray_menu_layout_over_dbus(), HasSubstr("Starting"));
  gtk_window_present(GTK_WINDOW(window));
  EXPECT_TRUE(run_main_loop_until([&] { return gtk_widget_get_mapped(window); }));
  // An unchanged count proves the tray and the window answered while the server's answer was still
  // held.
  EXPECT_EQ(server_->answered(), answered_before) << "the tray and the window waited for the server";

  // The 20 s guard in `run_main_loop_until` leaves room for the 5 s time-limit.
  ASSERT_TRUE(run_main_loop_until([&] { return !log.at(LogLevel::Warn).empty(); }));
  EXPECT_THAT(log.at(LogLevel::Warn),
              ::testing::ElementsAre("could not show a notification: the notification server did not answer "
                                     "within 5 s"));
  EXPECT_EQ(server_->shown().size(), before + 1) << "notify-send asked the server again";
  // Later tests get immediate answers again. The held answer still goes out when its 10 s timer
  // fires.
  server_->answer_after(std::chrono::seconds(0));
  gtk_widget_destroy(window);
}

// How many of this process's threads are notification threads now.
std::size_t notification_threads() {
  // Counts threads by name. Notification threads name themselves "tarnix-notify" once they run.
  const std::vector<std::string> names = testing::thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "tarnix-notify"));
}

// The private session bus stopped (SIGSTOP) while this lives: it continues however the test ends, and the
// desktop stops it by its pid as usual.
class StoppedSessionBus {
 public:
  // SIGSTOP freezes the bus daemon, so every call on it hangs until SIGCONT.
  StoppedSessionBus() { testing::Desktop::get().session_bus().signal(SIGSTOP); }
  ~StoppedSessionBus() { testing::Desktop::get().session_bus().signal(SIGCONT); }
  StoppedSessionBus(const StoppedSessionBus&) = delete;
  StoppedSessionBus& operator=(const StoppedSessionBus&) = delete;
};

// A hung session bus holds no notification beyond its time-limit, whether it was still connecting to the
// bus or already calling the server on it, nor the ones that come meanwhile; none of them waits for
// notify-send, which would wait on the same bus. Once the bus continues, notifications reach the server.
TEST_F(Notifications, AStoppedSessionBusHoldsNoNotificationBeyondItsTimeLimit) {
  // Waits for threads left by earlier tests, so that exactly the three started below are counted.
  ASSERT_TRUE(testing::eventually([] { return notification_threads() == 0; }));
  testing::LogCapture log;
  std::vector<std::string> warnings;
  {
    StoppedSessionBus stopped;
    for (int i = 0; i < 3; ++i) spawn_notification("Velmora " + std::to_string(i), "the bus is stopped");
    // Each names itself once it runs.
    ASSERT_TRUE(testing::eventually([] { return notification_threads() == 3; }));
    // A margin over the limit for the threads to start and end, not a measure of speed.
    EXPECT_TRUE(testing::eventually([] { return notification_threads() == 0; },
                                    NOTIFY_CALL_TIMEOUT + std::chrono::seconds(3)))
        << notification_threads() << " notification threads still wait on the stopped bus";
    // Warnings are read inside the scope, while the bus is still stopped. Leaving the scope sends
    // SIGCONT before the notification below.
    warnings = log.at(LogLevel::Warn);
  }
  EXPECT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  for (const std::string& warning : warnings) {
    EXPECT_THAT(warning, ::testing::StartsWith("could not show a notification: "));
    EXPECT_THAT(warning, HasSubstr("did not answer within 5 s"));
  }

  show_notification({"after the stop", "the bus continues"});
  ASSERT_FALSE(server_->shown().empty());
  EXPECT_EQ(server_->shown().back().summary, "after the stop");
  EXPECT_EQ(log.at(LogLevel::Warn).size(), warnings.size());
}

// Last of the suite: it stops the server.
TEST_F(Notifications, WithoutAServerBothWaysFailWithWarnings) {
  // Stops the fake server for the rest of the suite, then drains work already queued on the GTK
  // main loop before the log capture starts.
  server_->stop();
  run_pending_main_loop_work();
  testing::LogCapture log;
  show_notification({"title", "body"});
  const std::vector<std::string> warnings = log.at(LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("could not show a notification as Velmora's ("));
  EXPECT_THAT(warnings[0], ::testing::EndsWith("): notify-send shows it"));
  EXPECT_THAT(warnings[1], ::testing::StartsWith("could not show a notification: notify-send: "));
  // Every captured line, not only the warnings, must carry the notification module's log target.
  for (const auto& line : log.all()) EXPECT_EQ(line.target, "tarnix_desktop::notify");
}

// The question: a thread asks while the main loop runs; the test answers from the main loop.
struct Asked {
  std::string title;
  std::string text;
  std::string yes;
  std::string no;
  bool modal = false;
};

// Returns the last visible message dialog among the top-level windows, or null when none is shown.
GtkDialog* find_question() {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// The label of the button for a response, or an empty string when the dialog has no button for it.
std::string button_label(GtkDialog* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// Shared by the sources and the asker thread in `ask_and_answer`. It lives on that function's
// stack until the thread is joined.
struct QuestionRun {
  gint response;
  GMainLoop* loop = nullptr;
  std::optional<Asked> asked;
  std::optional<Result<bool>> answer;
  std::thread asker;
};

// Asks the question from a new thread while the GTK main loop runs. A timer on the main loop finds
// the box, records what it shows and answers with `response`. The loop ends when the asker
// returns, or after 20 s.
Result<bool> ask_and_answer(gint response, std::optional<Asked>& asked) {
  QuestionRun run{response, g_main_loop_new(nullptr, FALSE), std::nullopt, std::nullopt, {}};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* run = static_cast<QuestionRun*>(data);
        // Started from the idle callback, so the question is asked only once the main loop is
        // running.
        run->asker = std::thread([run] {
          run->answer = ask_yes_no("Velmora update", "Velmora 2.0 is ready.", "Download", "Later");
          // Quits the main loop from the asker thread once the answer is back.
          g_main_loop_quit(run->loop);
        });
        return G_SOURCE_REMOVE;
      },
      &run);
  const guint answerer = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<QuestionRun*>(data);
        GtkDialog* dialog = find_question();
        // The box is answered only once. After that the timer keeps polling until the loop quits.
        if (dialog == nullptr || run->asked) return G_SOURCE_CONTINUE;
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        run->asked = Asked{gtk_window_get_title(GTK_WINDOW(dialog)), text ? text : "",
                           button_label(dialog, GTK_RESPONSE_YES), button_label(dialog, GTK_RESPONSE_NO),
                           static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)))};
        g_free(text);
        gtk_dialog_response(dialog, run->response);
        return G_SOURCE_CONTINUE;
      },
      &run);
  // A guard against a test that would otherwise hang; not a measure of anything.
  const guint guard = g_timeout_add_seconds(
      20,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<QuestionRun*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_source_remove(answerer);
  // With no answer the loop was quit by the guard, which has already removed itself by returning
  // G_SOURCE_REMOVE, so it is removed here only when an answer came.
  if (run.answer) g_source_remove(guard);
  if (run.asker.joinable()) run.asker.join();
  g_main_loop_unref(run.loop);
  // Lets the answered box finish going away, so `find_question` no longer sees it.
  run_pending_main_loop_work();
  asked = run.asked;
  if (!run.answer) return Error("no answer came");
  return *run.answer;
}

// Yes gives true. No and closing the box, the delete-event response, both give false.
TEST(Question, TheAnswerOfTheBoxIsReturnedToTheAskingThread) {
  const struct {
    gint response;
    bool answer;
  } cases[] = {{GTK_RESPONSE_YES, true}, {GTK_RESPONSE_NO, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
  for (const auto& c : cases) {
    std::optional<Asked> asked;
    const Result<bool> answer = ask_and_answer(c.response, asked);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer.value(), c.answer);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->title, "Velmora update");
    EXPECT_EQ(asked->text, "Velmora 2.0 is ready.");
    EXPECT_EQ(asked->yes, "Download");
    EXPECT_EQ(asked->no, "Later");
    EXPECT_TRUE(asked->modal);
    EXPECT_EQ(find_question(), nullptr) << "the box is gone after the answer";
  }
}

// Asked from a thread while no main loop runs, the call returns an error instead of waiting.
// Draining pending work afterwards shows that no box was queued either.
TEST(Question, WithoutARunningMainLoopItIsAnErrorAndNoBoxAppears) {
  std::optional<Result<bool>> answer;
  std::thread asker([&] { answer = ask_yes_no("Velmora update", "text", "Download", "Later"); });
  asker.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok());
  run_pending_main_loop_work();
  EXPECT_EQ(find_question(), nullptr);
}

TEST(Question, OnTheMainLoopsOwnThreadItIsAnError) {
  GMainContext* main = g_main_context_default();
  // Acquiring the default context makes this thread the main loop's owner, so the question is
  // asked from the loop's own thread.
  ASSERT_TRUE(g_main_context_acquire(main));
  const Result<bool> answer = ask_yes_no("Velmora update", "text", "Download", "Later");
  g_main_context_release(main);
  EXPECT_FALSE(answer.ok());
}

}  // namespace
}  // namespace tarnix
