// Notifications through the desktop's notification server over D-Bus (or a notify-send child), and the yes/no
// question as a GtkMessageDialog. A notification talks to the server on its own thread, with a time-limit:
// a slow or hung server never holds up the GTK main loop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/own_environment.hpp"
#include "core/icon.hpp"
#include "shell/gtk/glib_text.hpp"
#include "shell/notifications.hpp"

namespace tarnix {

namespace {

struct IdentityState {
  std::mutex mutex;
  ActivationCallback on_click;      // the first one given
  std::optional<std::string> icon;  // the icon file's URI, when written
  std::atomic<bool> registered{false};
};

// Process-wide and never destroyed: notification threads and clicks may still come while the process ends.
IdentityState& identity() {
  static auto* state = new IdentityState;
  return *state;
}

// The shown notifications' ids, kept so that a click on one of them (and only of them) reaches us.
RecentList<std::uint32_t>& recent() {
  static auto* list = new RecentList<std::uint32_t>(RECENT_NOTIFICATIONS);
  return *list;
}

constexpr const char* NOTIFY_BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_OBJECT = "/org/freedesktop/Notifications";
constexpr const char* NOTIFY_INTERFACE = "org.freedesktop.Notifications";

// Our own connection to the session bus, made by the first notification on its own thread and made again
// when the bus went away. Process-wide and never destroyed, as the identity.
struct BusState {
  std::timed_mutex mutex;
  GDBusConnection* connection = nullptr;
};

BusState& bus() {
  static auto* state = new BusState;
  return *state;
}

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer);

// A connection that could not be had: `timed_out` when the bus did not answer in time (it may be hung, and
// anything else on it would wait the same).
struct BusFailure {
  Error error;
  bool timed_out = false;
};

BusFailure bus_timed_out() {
  return {Error(fmt::format("the session bus did not answer within {} s", NOTIFY_CALL_TIMEOUT.count())),
          true};
}

// One connection attempt, watched on the attempt's own context.
struct Connecting {
  GError* error = nullptr;
  bool done = false;
  bool connected = false;
};

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connecting = static_cast<Connecting*>(data);
  connecting->connected = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &connecting->error);
  connecting->done = true;
}

gboolean cancel_connecting(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// Connects to the bus at `address`, giving up at `deadline`. The blocking part runs on GLib's worker
// threads and is cancelled at the deadline; its end is still waited for here, so nothing of it outlives
// this call. A cancelled attempt ends at once, but for GDBus's own first call on a bus that answered the
// connection (its "Hello", which takes no cancellation and keeps GDBus's own time-limit).
std::variant<GDBusConnection*, BusFailure> connect_until(const char* address,
                                                         std::chrono::steady_clock::time_point deadline) {
  // Made before this thread gets a context of its own: the connection keeps the thread's context of its
  // making for its "closed" signal, which must stay the default one.
  auto* connection = static_cast<GDBusConnection*>(
      g_object_new(G_TYPE_DBUS_CONNECTION, "address", address, "flags",
                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                   nullptr));
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
  g_source_set_callback(timer, cancel_connecting, cancellable, nullptr);
  g_source_attach(timer, context);
  Connecting connecting;
  g_async_initable_init_async(G_ASYNC_INITABLE(connection), G_PRIORITY_DEFAULT, cancellable, on_connected,
                              &connecting);
  while (!connecting.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  const bool cancelled = g_cancellable_is_cancelled(cancellable);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (connecting.connected) return connection;
  g_object_unref(connection);
  BusFailure failure =
      cancelled ? bus_timed_out()
                : BusFailure{Error(fmt::format("no session bus: {}",
                                               connecting.error ? connecting.error->message : "unknown")),
                             false};
  g_clear_error(&connecting.error);
  return failure;
}

// The bus connection, made when there is none: blocking, so never called on the main loop's thread. Waiting
// for another notification's attempt and making one's own together take at most NOTIFY_CALL_TIMEOUT. The
// click subscription is made on the calling thread without a context of its own, so clicks come through
// the default main context, the GTK main loop's.
std::variant<GDBusConnection*, BusFailure> notification_bus() {
  const auto deadline = std::chrono::steady_clock::now() + NOTIFY_CALL_TIMEOUT;
  BusState& state = bus();
  std::unique_lock lock(state.mutex, deadline);
  // Another notification's attempt still waits on the bus.
  if (!lock) return bus_timed_out();
  if (state.connection && !g_dbus_connection_is_closed(state.connection)) {
    return static_cast<GDBusConnection*>(g_object_ref(state.connection));
  }
  GError* error = nullptr;
  GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) {
    BusFailure failure{Error(fmt::format("no session bus: {}", error ? error->message : "unknown")), false};
    g_clear_error(&error);
    return failure;
  }
  std::variant<GDBusConnection*, BusFailure> made = connect_until(address.get(), deadline);
  if (std::holds_alternative<BusFailure>(made)) return made;
  GDBusConnection* connection = std::get<GDBusConnection*>(made);
  g_dbus_connection_signal_subscribe(connection, NOTIFY_BUS_NAME, NOTIFY_INTERFACE, "ActionInvoked",
                                     NOTIFY_OBJECT, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_action_invoked,
                                     nullptr, nullptr);
  if (state.connection) g_object_unref(state.connection);
  state.connection = connection;
  return static_cast<GDBusConnection*>(g_object_ref(connection));
}

Status write_icon_file(const std::filesystem::path& folder, std::string& uri_out) {
  const std::filesystem::path file = folder / std::string(NOTIFY_ICON_FILE);
  const std::vector<std::uint8_t> png = status_icon_png(1);
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (Status written = write_file_atomically(file, bytes); !written) return written;
  GError* error = nullptr;
  GText uri(g_filename_to_uri(file.c_str(), nullptr, &error));
  if (!uri) {
    Error e(fmt::format("no address for {}: {}", file.string(), error ? error->message : "unknown"));
    g_clear_error(&error);
    return e;
  }
  uri_out = uri.get();
  return Ok{};
}

// A click on a shown notification, on the GTK main loop. The server tells every client: only our own
// notifications count.
void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  if (std::string_view(action) != "default" || !recent().contains(id)) return;
  ActivationCallback callback;
  {
    std::lock_guard lock(identity().mutex);
    callback = identity().on_click;
  }
  if (!callback) return;
  // A click must never take the main loop down with it.
  try {
    callback();
  } catch (const std::exception& e) {
    log_warn(LOG_NOTIFY, "a click on a notification failed: {}", e.what());
  } catch (...) {
    log_warn(LOG_NOTIFY, "a click on a notification failed");
  }
}

// What became of one request to the notification server; `timed_out` also when the bus did not answer.
struct ServerAnswer {
  Status status = Ok{};
  bool timed_out = false;
};

ServerAnswer show_as_velmora(const NotifyRequest& request) {
  std::optional<std::string> icon;
  {
    std::lock_guard lock(identity().mutex);
    icon = identity().icon;
  }
  std::variant<GDBusConnection*, BusFailure> bus_connection = notification_bus();
  if (auto* failure = std::get_if<BusFailure>(&bus_connection)) {
    return {std::move(failure->error), failure->timed_out};
  }
  GDBusConnection* const connection = std::get<GDBusConnection*>(bus_connection);
  const std::string body = escape_body_markup(request.body);
  // The title is plain text for the server; the server reads markup in the body only.
  GText title(g_utf8_make_valid(request.title.data(), static_cast<gssize>(request.title.size())));
  const gchar* actions[] = {"default", "Open Velmora", nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* parameters =
      g_variant_new("(susss^asa{sv}i)", std::string(NOTIFY_APP_NAME).c_str(), 0u, icon ? icon->c_str() : "",
                    title.get(), body.c_str(), actions, &hints, -1);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, NOTIFY_BUS_NAME, NOTIFY_OBJECT, NOTIFY_INTERFACE, "Notify", parameters,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::chrono::duration_cast<std::chrono::milliseconds>(NOTIFY_CALL_TIMEOUT).count()),
      nullptr, &error);
  g_object_unref(connection);
  if (!reply) {
    const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    Error e = timed_out ? Error(fmt::format("the notification server did not answer within {} s",
                                            NOTIFY_CALL_TIMEOUT.count()))
                        : Error(error ? error->message : "the notification server refused it");
    g_clear_error(&error);
    return {std::move(e), timed_out};
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Kept or not, it has been shown.
  recent().keep(id);
  return {};
}

// Reads everything from `fd` (keeping the first bytes only) until its end.
std::string read_all(int fd) {
  constexpr std::size_t keep = 16 * 1024;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < keep) out.append(buffer, std::min(static_cast<std::size_t>(n), keep - out.size()));
  }
  return out;
}

struct Question {
  std::string caption;
  std::string text;
  std::string yes;
  std::string no;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<bool>> answer;

  void give(Result<bool> result) {
    std::lock_guard lock(mutex);
    if (!answer) answer = std::move(result);
    changed.notify_all();
  }
};
using QuestionRef = std::shared_ptr<Question>;

void delete_question_ref(gpointer data) {
  delete static_cast<QuestionRef*>(data);
}
void delete_question_ref_closure(gpointer data, GClosure*) {
  delete_question_ref(data);
}

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
  const QuestionRef& question = *static_cast<QuestionRef*>(data);
  question->give(response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs on the main loop: shows the box; the answer comes with its response.
gboolean show_question(gpointer data) {
  const QuestionRef& question = *static_cast<QuestionRef*>(data);
  if (gdk_display_get_default() == nullptr) {
    question->give(Error("no display to ask on"));
    return G_SOURCE_REMOVE;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", question->text.c_str());
  if (dialog == nullptr) {
    question->give(Error("the question box could not be made"));
    return G_SOURCE_REMOVE;
  }
  gtk_window_set_title(GTK_WINDOW(dialog), question->caption.c_str());
  // The labels are shown as given (no mnemonic underscores).
  GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), question->no.c_str(), GTK_RESPONSE_NO);
  gtk_button_set_use_underline(GTK_BUTTON(no), FALSE);
  GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), question->yes.c_str(), GTK_RESPONSE_YES);
  gtk_button_set_use_underline(GTK_BUTTON(yes), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_question_response), new QuestionRef(question),
                        delete_question_ref_closure, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string escape_body_markup(std::string_view body) {
  // The escaper walks whole UTF-8 characters: it is given valid text only.
  GText valid(g_utf8_make_valid(body.data(), static_cast<gssize>(body.size())));
  if (!valid) return std::string();
  GText escaped(g_markup_escape_text(valid.get(), -1));
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string notify_send_failure(std::string_view error_output, int exit_code) {
  GText valid(g_utf8_make_valid(error_output.data(), static_cast<gssize>(error_output.size())));
  std::string text = valid ? std::string(g_strstrip(valid.get())) : std::string();
  if (text.empty()) return fmt::format("notify-send: ended with exit code {}", exit_code);
  return fmt::format("notify-send: {}", text);
}

void register_notification_identity(ActivationCallback on_click,
                                    std::optional<std::filesystem::path> data_folder) {
  IdentityState& state = identity();
  {
    std::lock_guard lock(state.mutex);
    if (!state.on_click) state.on_click = std::move(on_click);
  }
  Status outcome = Ok{};
  std::optional<std::string> icon;
  if (data_folder) {
    std::string uri;
    outcome = write_icon_file(*data_folder, uri);
    if (outcome) icon = std::move(uri);
  }
  {
    std::lock_guard lock(state.mutex);
    state.icon = std::move(icon);
  }
  state.registered = outcome.ok();
  if (!outcome) {
    log_warn(LOG_NOTIFY,
             "Velmora's identity for its notifications could not be registered ({}): notify-send shows them",
             outcome.error());
  }
}

bool notification_identity_registered() {
  return identity().registered;
}

std::size_t recent_notification_count() {
  return recent().size();
}

void show_notification(NotifyRequest request) {
  if (notification_identity_registered()) {
    ServerAnswer own = show_as_velmora(request);
    if (own.status) return;
    if (own.timed_out) {
      // The server has the request and may still show it, or the bus itself did not answer: notify-send
      // would show it twice, or wait on the same server and bus.
      log_warn(LOG_NOTIFY, "could not show a notification: {}", own.status.error());
      return;
    }
    log_warn(LOG_NOTIFY, "could not show a notification as Velmora's ({}): notify-send shows it",
             own.status.error().message());
  }
  Status fallback = show_with_notify_send(request);
  if (!fallback) log_warn(LOG_NOTIFY, "could not show a notification: {}", fallback.error());
}

Status show_with_notify_send(const NotifyRequest& request) {
  const ChildCommand command = notify_send_command(request);
  // The user's environment: the child gets none of the settings this program made for itself.
  const std::vector<std::string> env = child_environment(environment_for_children(), command.env);
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    return Error(fmt::format("notify-send could not be started: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Nothing else of this program: libraries' descriptors (the web views' among them) are not all
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked, whatever this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(err_pipe[0]);
    return Error(fmt::format("notify-send could not be started: {}", std::strerror(spawned)));
  }
  const std::string error_output = read_all(err_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return Error(fmt::format("notify-send could not be waited for: {}", std::strerror(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok{};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return Error(notify_send_failure(error_output, code));
}

Result<bool> ask_yes_no(std::string_view caption, std::string_view text, std::string_view yes_label,
                        std::string_view no_label) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return Error("a question cannot wait on the main loop's own thread");
  auto question = std::make_shared<Question>();
  question->caption = caption;
  question->text = text;
  question->yes = yes_label;
  question->no = no_label;

  // Always through a source on the default context: the box is made on the thread running the main loop,
  // never on the asking one (even when no loop runs at this moment).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, show_question, new QuestionRef(question), delete_question_ref);
  g_source_attach(source, main);

  std::unique_lock lock(question->mutex);
  for (;;) {
    if (question->changed.wait_for(lock, std::chrono::milliseconds(250),
                                   [&] { return question->answer.has_value(); })) {
      break;
    }
    // While the main loop runs, its thread owns the default context. When this thread can take it, nobody
    // runs the loop and the question would never be answered.
    lock.unlock();
    const bool nobody_runs_it = g_main_context_acquire(main);
    if (nobody_runs_it) {
      g_source_destroy(source);
      g_main_context_release(main);
    }
    lock.lock();
    if (nobody_runs_it && !question->answer) {
      question->answer = Error("no main loop runs to show the question");
    }
  }
  Result<bool> answer = std::move(*question->answer);
  lock.unlock();
  g_source_unref(source);
  return answer;
}

}  // namespace tarnix
