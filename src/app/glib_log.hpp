#pragma once
// GLib's own log (libsecret, GDBus, GTK, WebKit) goes into the program's log, under a target named after
// its log domain and quoted as outside text, instead of straight to the error stream.
namespace tarnix {

// Installs the forwarding once per process; later calls do nothing.
void forward_glib_log();

}  // namespace tarnix
