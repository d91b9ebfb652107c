#pragma once
// What the window and its page guard say to each other. The page guard is a small library that WebKit
// loads into each web process of the window (web_extension/): it sees which frame a request belongs to
// and can refuse it before it leaves, which the window cannot. Only names live here, so that both sides
// build from one definition.

namespace tarnix::page_guard {

// The library's file, looked for in the folders of `web_extensions_folder` (gtk/page_guard_gtk.hpp).
inline constexpr char LIBRARY_FILE[] = "tarnix-page-guard.so";

// Given to each web process at its start: "(sss)" the local pages' origin, the page bridge's script
// world and the web app's address ("" when none is known).
inline constexpr char INIT_FORMAT[] = "(sss)";

// To every web process, before the window loads a page: "s" the web app's address now.
inline constexpr char WEB_APP_MESSAGE[] = "tarnix.web-app";

// From a page: "s" the address its main frame was about to request and that the guard refused; the
// window opens it outside.
inline constexpr char REFUSED_MESSAGE[] = "tarnix.navigation-refused";

// To a page: "(ss)" the key of the document that asked for a ticket and the reply script. The answer,
// "(bs)": whether the script ran in that document, and what went wrong when it did not.
inline constexpr char REPLY_MESSAGE[] = "tarnix.page-reply";

// The global of the page bridge's script world that holds the key of its document. A new document gets
// a new key; the bridge's forwarder sends it with each request of the page.
inline constexpr char DOCUMENT_KEY_GLOBAL[] = "tarnixDocument";

// A refused request is turned into a request for this address, which WebKit cannot show: the main
// frame's load fails and its page stays (a request that is dropped instead makes WebKit show a blank
// page). The window knows the failure by this address.
inline constexpr char REFUSED_ADDRESS[] = "tarnix-refused:";

}  // namespace tarnix::page_guard
