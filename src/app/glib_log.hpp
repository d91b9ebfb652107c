#pragma once
// GLib's own log (libsecret, GDBus, and later GTK) goes into the program's log, under a target named
// after its log domain, instead of straight to the error stream.
namespace tarnix {

// Installs the forwarding once per process; later calls do nothing.
void forward_glib_log();

}  // namespace tarnix
