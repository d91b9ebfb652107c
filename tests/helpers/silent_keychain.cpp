// silent_keychain: owns the Secret Service's name on the session bus ($DBUS_SESSION_BUS_ADDRESS) and never
// answers a call, as a locked keychain does while its unlock prompt waits for nobody. Prints "ready" once the
// name is its own; runs until it is stopped.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Runs on the connection's own thread for every message that comes in: calls are dropped unanswered (GDBus
// would otherwise answer them with an error at once).
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "silent_keychain: no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "silent_keychain: cannot own the name: %s\n", error->message);
    return 1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    std::fprintf(stderr, "silent_keychain: the name has another owner\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
