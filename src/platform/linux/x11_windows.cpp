/*
 * Lists the top-level windows a user might pick, reading the X server over a fresh connection on
 * each call. list_windows builds a Reader, which interns every atom in one batch, checks for
 * X-Resource 1.2 and reads the host name; it then takes the current desktop and walks top_levels,
 * keeping what info accepts. info drops withdrawn windows, helper window types, skip-taskbar
 * windows, windows on another desktop, untitled ones and those whose owner process cannot be
 * found. It fills in the title, owner, minimized flag and area of the rest. If the connection
 * broke anywhere along the way, the whole list is dropped.
 */
#include "platform/linux/x11_windows.hpp"

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/text.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/xcb_reply.hpp"

namespace tarnix {
namespace {

// Indexes both ATOM_NAMES and Reader::atoms_, so its order must match ATOM_NAMES. TYPE_UTILITY
// through TYPE_DND must stay contiguous, because info loops over that range.
enum Atom : std::size_t {
  NET_CLIENT_LIST_STACKING,
  NET_CLIENT_LIST,
  NET_WM_NAME,
  UTF8_STRING,
  NET_WM_PID,
  NET_WM_STATE,
  NET_WM_STATE_HIDDEN,
  NET_WM_STATE_SKIP_TASKBAR,
  NET_WM_WINDOW_TYPE,
  NET_WM_DESKTOP,
  NET_CURRENT_DESKTOP,
  WM_STATE,
  // Window types that are no app's main window.
  TYPE_UTILITY,
  TYPE_TOOLBAR,
  TYPE_MENU,
  TYPE_DOCK,
  TYPE_DESKTOP,
  TYPE_SPLASH,
  TYPE_DROPDOWN_MENU,
  TYPE_POPUP_MENU,
  TYPE_TOOLTIP,
  TYPE_NOTIFICATION,
  TYPE_COMBO,
  TYPE_DND,
  // Sizes both ATOM_NAMES and atoms_.
  ATOM_COUNT
};

constexpr std::array<const char*, ATOM_COUNT> ATOM_NAMES = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};

constexpr std::uint32_t WM_STATE_WITHDRAWN = 0;
constexpr std::uint32_t WM_STATE_ICONIC = 3;
// The _NET_WM_DESKTOP value of a window shown on every desktop.
constexpr std::uint32_t ALL_DESKTOPS = 0xFFFFFFFF;
// Titles longer than this are cut by the server's answer; nobody reads more.
constexpr std::uint32_t TITLE_MAX_WORDS = 4096;

// Every answer is waited for within the connection's limit: a server that stops answering breaks the
// connection, and the rest of the reading then fails at once.
class Reader {
 public:
  // Every intern request is sent before the first reply is waited for; a name the server does not
  // answer for leaves XCB_ATOM_NONE.
  explicit Reader(X11Connection& conn) : conn_(conn), c_(conn.get()) {
    std::array<xcb_intern_atom_cookie_t, ATOM_COUNT> cookies;
    for (std::size_t i = 0; i < ATOM_COUNT; ++i) {
      cookies[i] =
          xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(ATOM_NAMES[i])), ATOM_NAMES[i]);
    }
    for (std::size_t i = 0; i < ATOM_COUNT; ++i) {
      Reply<xcb_intern_atom_reply_t> r = conn_.reply<xcb_intern_atom_reply_t>(cookies[i]);
      atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // The root of the first screen, which every root-window property read and the tree walk start
    // from.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    res_ = has_resource_pids();
    char host[256] = {};
    // The buffer is zeroed and its last byte kept back, so a cut-off name still ends in a NUL. If
    // the call fails, host_ stays empty and the _NET_WM_PID fallback is off.
    if (gethostname(host, sizeof host - 1) == 0) host_ = host;
  }

  xcb_atom_t atom(Atom a) const { return atoms_[a]; }
  xcb_window_t root() const { return root_; }

  // words counts 32-bit units, so the default caps a read at 16384 bytes.
  Reply<xcb_get_property_reply_t> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type,
                                           std::uint32_t words = TITLE_MAX_WORDS) {
    return conn_.reply<xcb_get_property_reply_t>(xcb_get_property(c_, 0, w, name, type, 0, words));
  }

  // A missing property, a wrong format and a wrong type all give an empty vector, so callers
  // cannot tell them apart.
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    auto r = property(w, name, type);
    std::vector<std::uint32_t> out;
    if (!r || r->format != 32 || r->type != type) return out;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    return out;
  }

  // Top of the stacking order first.
  std::vector<xcb_window_t> top_levels() {
    std::vector<xcb_window_t> list = cardinals(root_, atom(NET_CLIENT_LIST_STACKING), XCB_ATOM_WINDOW);
    if (list.empty()) list = cardinals(root_, atom(NET_CLIENT_LIST), XCB_ATOM_WINDOW);
    if (list.empty()) list = managed_children();
    // Reversing turns the bottom-to-top lists, including managed_children's, into top first.
    std::reverse(list.begin(), list.end());
    return list;
  }

  std::optional<WindowInfo> info(xcb_window_t w, std::optional<std::uint32_t> current_desktop) {
    const auto wm_state = cardinals(w, atom(WM_STATE), atom(WM_STATE));
    // A window without WM_STATE is kept; only an explicit withdrawn state drops it.
    if (!wm_state.empty() && wm_state[0] == WM_STATE_WITHDRAWN) return std::nullopt;

    const auto types = cardinals(w, atom(NET_WM_WINDOW_TYPE), XCB_ATOM_ATOM);
    for (const std::uint32_t t : types) {
      for (std::size_t a = TYPE_UTILITY; a <= TYPE_DND; ++a) {
        // The NONE check keeps a window type atom the server did not answer for from matching
        // anything.
        if (t == atom(static_cast<Atom>(a)) && t != XCB_ATOM_NONE) return std::nullopt;
      }
    }
    const auto states = cardinals(w, atom(NET_WM_STATE), XCB_ATOM_ATOM);
    auto has_state = [&](Atom a) {
      return atom(a) != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom(a)) != states.end();
    };
    if (has_state(NET_WM_STATE_SKIP_TASKBAR)) return std::nullopt;

    const auto desktop = cardinals(w, atom(NET_WM_DESKTOP), XCB_ATOM_CARDINAL);
    // With no current desktop known, or no desktop on the window, nothing is dropped here.
    if (current_desktop && !desktop.empty() && desktop[0] != ALL_DESKTOPS && desktop[0] != *current_desktop) {
      return std::nullopt;
    }

    WindowInfo out;
    out.title = title(w);
    if (trimmed_empty(out.title)) return std::nullopt;
    out.pid = owner(w);
    // Zero means owner found no live process, and such a window is left out.
    if (out.pid == 0) return std::nullopt;
    out.handle = w;
    out.minimized = has_state(NET_WM_STATE_HIDDEN) || (!wm_state.empty() && wm_state[0] == WM_STATE_ICONIC);
    Reply<xcb_get_geometry_reply_t> g = conn_.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c_, w));
    // If the geometry request fails, area keeps WindowInfo's default.
    if (g) out.area = std::uint64_t{g->width} * g->height;
    return out;
  }

  std::optional<std::uint32_t> current_desktop() {
    const auto v = cardinals(root_, atom(NET_CURRENT_DESKTOP), XCB_ATOM_CARDINAL);
    if (v.empty()) return std::nullopt;
    return v[0];
  }

 private:
  static bool trimmed_empty(const std::string& s) {
    // An empty or all-blank title counts as empty: ASCII space, and tab through carriage return.
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  }

  // _NET_WM_NAME in UTF-8 comes first; an empty one falls through to WM_NAME, read with any type.
  std::string title(xcb_window_t w) {
    if (atom(NET_WM_NAME) != XCB_ATOM_NONE && atom(UTF8_STRING) != XCB_ATOM_NONE) {
      auto r = property(w, atom(NET_WM_NAME), atom(UTF8_STRING));
      if (r && r->type == atom(UTF8_STRING) && r->format == 8) {
        const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(r.get())),
                                     static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
        if (!bytes.empty()) return linux_text::valid_utf8(bytes);
      }
    }
    auto r = property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    if (!r || r->format != 8) return {};
    const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(r.get())),
                                 static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    // STRING is Latin-1 under ICCCM, so it is converted to UTF-8.
    if (r->type == XCB_ATOM_STRING) return linux_text::latin1_to_utf8(bytes);
    // UTF8_STRING, or COMPOUND_TEXT whose ASCII part reads the same.
    return linux_text::valid_utf8(bytes);
  }

  // The owner's process id: the server's own record of the client (X-Resource) where it has one, else the
  // _NET_WM_PID of a client on this host. A process id is only kept while that process exists.
  std::uint32_t owner(xcb_window_t w) {
    std::uint32_t pid = 0;
    if (res_) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      Reply<xcb_res_query_client_ids_reply_t> r =
          conn_.reply<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids(c_, 1, &spec));
      if (r) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0;
             xcb_res_client_id_value_next(&it)) {
          // Only a value of exactly one word that carries the PID mask is taken; the first such
          // value wins.
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
              xcb_res_client_id_value_value_length(it.data) == 1) {
            pid = *xcb_res_client_id_value_value(it.data);
            break;
          }
        }
      }
    }
    if (pid == 0 && !host_.empty()) {
      auto machine = property(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING);
      if (machine && machine->format == 8) {
        std::string_view m(static_cast<const char*>(xcb_get_property_value(machine.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(machine.get())));
        while (!m.empty() && m.back() == '\0') m.remove_suffix(1);
        // A _NET_WM_PID from another machine would name an unrelated local process, so it is read
        // only when the client's machine is this host.
        if (m == host_) {
          const auto v = cardinals(w, atom(NET_WM_PID), XCB_ATOM_CARDINAL);
          if (!v.empty()) pid = v[0];
        }
      }
    }
    // The existence of /proc/<pid> is the liveness check; a stale pid gives zero.
    if (pid == 0 || access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return 0;
    return pid;
  }

  // QueryClientIds needs X-Resource 1.2, so older servers, or a failed sync, leave only the
  // _NET_WM_PID path.
  bool has_resource_pids() {
    // XCB would wait for the extension's data without a limit: it is asked for first and waited for here.
    xcb_prefetch_extension_data(c_, &xcb_res_id);
    if (!conn_.sync()) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_res_query_version_reply_t> v =
        conn_.reply<xcb_res_query_version_reply_t>(xcb_res_query_version(c_, 1, 2));
    return v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }

  // Without a window manager's list: the root's children (bottom to top), each the managed client itself
  // or a frame whose child carries WM_STATE.
  std::vector<xcb_window_t> managed_children() {
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> tree = conn_.reply<xcb_query_tree_reply_t>(xcb_query_tree(c_, root_));
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n; ++i) {
      // A child of the root that carries WM_STATE is a client itself. Otherwise the first of its
      // children with WM_STATE is taken, one level down only.
      if (!cardinals(kids[i], atom(WM_STATE), atom(WM_STATE)).empty()) {
        out.push_back(kids[i]);
        continue;
      }
      Reply<xcb_query_tree_reply_t> sub = conn_.reply<xcb_query_tree_reply_t>(xcb_query_tree(c_, kids[i]));
      if (!sub) continue;
      const xcb_window_t* inner = xcb_query_tree_children(sub.get());
      const int m = xcb_query_tree_children_length(sub.get());
      for (int j = 0; j < m; ++j) {
        if (!cardinals(inner[j], atom(WM_STATE), atom(WM_STATE)).empty()) {
          out.push_back(inner[j]);
          break;
        }
      }
    }
    return out;
  }

  X11Connection& conn_;
  xcb_connection_t* c_;
  std::array<xcb_atom_t, ATOM_COUNT> atoms_{};
  xcb_window_t root_ = 0;
  bool res_ = false;
  std::string host_;
};

}  // namespace

std::vector<WindowInfo> X11Windows::list_windows() {
  auto conn = X11Connection::open();
  // Without a display the list is empty rather than an error.
  if (!conn) return {};
  // Reader keeps a reference to the connection, which outlives it here because both are locals of
  // this call.
  Reader reader(*conn);
  // Read once, so every window is compared against the same desktop.
  const auto desktop = reader.current_desktop();
  std::vector<WindowInfo> out;
  for (const xcb_window_t w : reader.top_levels()) {
    if (auto info = reader.info(w, desktop)) out.push_back(std::move(*info));
  }
  // A server that stopped answering half-way gave no list, only its beginning.
  if (conn->broken()) return {};
  return out;
}

}  // namespace tarnix
