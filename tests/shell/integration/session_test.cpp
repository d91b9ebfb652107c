// The private desktop the shell's tests rely on.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// The shell's other integration tests need a GTK display and a session bus of their own; the bus
// address must start with "unix:", and a real connection proves that the bus answers.
TEST(ShellDesktop, HasADisplayAndAPrivateSessionBus) {
  EXPECT_NE(gdk_display_get_default(), nullptr);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(std::string(bus).rfind("unix:", 0), 0u) << bus;
  GError* error = nullptr;
  // A null connection means the bus named above cannot be reached; the error's message, when there
  // is one, is printed with the failure.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  g_object_unref(connection);
}
