/*
 * Captures the pictures of one X window over an XCB connection of its own, behind the
 * WindowCapture interface. open checks that the handle fits an X window id, opens the connection
 * and calls set_up. set_up looks up three state atoms, redirects the window through Composite when
 * the server offers 0.2 or newer, and fails when the window's attributes cannot be fetched. The
 * worker then asks exists, minimized and visible, polls with poll_newest and reads with take,
 * which gets the geometry, names a fresh pixmap when redirected, reads the pixels and hands the
 * reply to pack to check the layout. The destructor undoes the redirection unless the connection
 * broke.
 */
#include "platform/linux/x11_window_capture.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/xcb_reply.hpp"

namespace tarnix {
namespace {

// The WM_STATE value of an iconified window; minimized compares the property's first word against
// it.
constexpr std::uint32_t WM_STATE_ICONIC = 3;

// Every answer is waited for within the connection's limit. A server that stops answering breaks the
// connection for good: the window then counts as there, and each round's look for pictures fails, so that
// the worker gives up after its failures in a row instead of waiting on the server.
class X11WindowCapture final : public WindowCapture {
 public:
  // c_ is read from conn_ after the connection has been moved in, which works because conn_ is
  // declared before c_.
  X11WindowCapture(X11Connection conn, xcb_window_t window)
      : conn_(std::move(conn)), c_(conn_.get()), window_(window) {}
  ~X11WindowCapture() override {
    // The redirection is undone only when set_up made it; once the connection is broken, nothing
    // more is sent on it.
    if (redirected_ && !conn_.broken()) {
      xcb_composite_unredirect_window(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
  }

  // Must run before any other call, since it fills the atoms and redirected_. All three intern
  // requests go out before the first reply is waited for, so their round trips overlap.
  Status set_up() {
    if (!attributes()) return conn_.broken() ? conn_.broken_error() : Error("the window is gone");
    const std::string names[] = {"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "WM_STATE"};
    xcb_intern_atom_cookie_t cookies[3];
    for (int i = 0; i < 3; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(names[i].size()), names[i].c_str());
    }
    xcb_atom_t* out[] = {&net_wm_state_, &net_wm_state_hidden_, &wm_state_};
    for (int i = 0; i < 3; ++i) {
      // An atom the server does not answer for stays XCB_ATOM_NONE, and minimized then skips the
      // check that needs it.
      Reply<xcb_intern_atom_reply_t> r = conn_.reply<xcb_intern_atom_reply_t>(cookies[i]);
      *out[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // XCB would wait for the extension's data without a limit: it is asked for first and waited for here.
    xcb_prefetch_extension_data(c_, &xcb_composite_id);
    // The extension data is read only after sync succeeds, so the read no longer has to wait on
    // the server.
    const xcb_query_extension_reply_t* ext =
        conn_.sync() ? xcb_get_extension_data(c_, &xcb_composite_id) : nullptr;
    if (ext && ext->present) {
      Reply<xcb_composite_query_version_reply_t> v =
          conn_.reply<xcb_composite_query_version_reply_t>(xcb_composite_query_version(c_, 0, 4));
      // For example, 0.4 passes on its minor version, 1.0 on its major version, and 0.1 fails and
      // leaves the window read directly.
      if (v && (v->major_version > 0 || v->minor_version >= 2)) {
        // A window that cannot be redirected is still read directly.
        redirected_ =
            conn_.check(xcb_composite_redirect_window_checked(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC))
                .ok();
      }
    }
    // A break in any step above is reported, even one that only made the redirection fail quietly.
    if (conn_.broken()) return conn_.broken_error();
    return Ok{};
  }

  // A connection that broke cannot tell; poll_newest says why.
  bool exists() override {
    const bool there = attributes() != nullptr;
    // A broken connection also answers true, so the capture ends through poll_newest's failures
    // rather than as a vanished window.
    return there || conn_.broken();
  }

  bool minimized() override {
    // _NET_WM_STATE is searched for the hidden atom (up to 64 atoms are read), then the ICCCM
    // WM_STATE is checked; if either atom is missing, that check is skipped.
    if (net_wm_state_ != XCB_ATOM_NONE && net_wm_state_hidden_ != XCB_ATOM_NONE) {
      Reply<xcb_get_property_reply_t> r = conn_.reply<xcb_get_property_reply_t>(
          xcb_get_property(c_, 0, window_, net_wm_state_, XCB_ATOM_ATOM, 0, 64));
      if (r && r->format == 32 && r->type == XCB_ATOM_ATOM) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
        // The value length is in bytes, so dividing by 4 gives the number of 32-bit atoms.
        const int n = xcb_get_property_value_length(r.get()) / 4;
        if (std::find(atoms, atoms + n, net_wm_state_hidden_) != atoms + n) return true;
      }
    }
    if (wm_state_ != XCB_ATOM_NONE) {
      Reply<xcb_get_property_reply_t> r =
          conn_.reply<xcb_get_property_reply_t>(xcb_get_property(c_, 0, window_, wm_state_, wm_state_, 0, 2));
      if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get())) == WM_STATE_ICONIC;
      }
    }
    return false;
  }

  bool visible() override {
    auto a = attributes();
    // VIEWABLE means the window and all its ancestors are mapped; a failed request also counts as
    // not visible.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // The server keeps the window's content itself: a picture is there whenever the window is on screen.
  FramePoll poll_newest() override {
    const bool shown = visible();
    // visible runs first, so a break during that very request is reported here.
    if (conn_.broken()) return FramePoll{false, conn_.broken_error()};
    return FramePoll{shown, std::nullopt};
  }

  // Nothing is held between poll_newest and take, because take reads the pixels from the server
  // each time.
  void release_held() override {}

  Result<MappedPicture> take() override {
    Reply<xcb_get_geometry_reply_t> g = conn_.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c_, window_));
    if (!g) {
      return (conn_.broken() ? conn_.broken_error() : Error("the window is gone"))
          .context("could not take the window's picture");
    }
    if (g->width == 0 || g->height == 0) return Error("the window has no size");
    // A fresh name each time: the window's pixmap is replaced when it is resized or mapped again.
    xcb_drawable_t drawable = window_;
    // Zero marks that no pixmap was named, so only a named pixmap is freed after the read.
    xcb_pixmap_t pixmap = 0;
    if (redirected_) {
      pixmap = xcb_generate_id(c_);
      if (Status named = conn_.check(xcb_composite_name_window_pixmap_checked(c_, window_, pixmap)); !named) {
        return named.error().context("could not take the window's picture");
      }
      drawable = pixmap;
    }
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_image_reply_t> image = conn_.reply<xcb_get_image_reply_t>(
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, g->width, g->height, ~0u), &e);
    // The pixmap is freed whether or not the read worked.
    if (pixmap) xcb_free_pixmap(c_, pixmap);
    if (!image) {
      // An X error, or a missing reply on a live connection, goes to x11_refusal; only a missing
      // reply on a broken connection gives the connection's error.
      Error error = e || !conn_.broken() ? x11_refusal(e) : conn_.broken_error();
      std::free(e);
      return std::move(error).context("could not read the window's picture");
    }
    return pack(std::move(image), g->width, g->height);
  }

 private:
  Reply<xcb_get_window_attributes_reply_t> attributes() {
    return conn_.reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(c_, window_));
  }

  // Accepts only LSB-first images of depth 24 or 32 whose server pixmap format has 32 bits per
  // pixel. For example, width 100 with pad 32 gives 3200 bits, so the pitch is 400 bytes.
  Result<MappedPicture> pack(Reply<xcb_get_image_reply_t> image, std::uint32_t width, std::uint32_t height) {
    const Error layout("the window's picture came in an unexpected layout");
    const xcb_setup_t* setup = xcb_get_setup(c_);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return layout;
    if (image->depth != 24 && image->depth != 32) return layout;
    std::optional<std::uint64_t> pitch;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == image->depth) {
        if (it.data->bits_per_pixel != 32) return layout;
        pitch = image_row_pitch(width, it.data->bits_per_pixel, it.data->scanline_pad);
      }
    }
    if (!pitch) return layout;
    const int length = xcb_get_image_data_length(image.get());
    if (length < 0) return layout;
    MappedPicture picture;
    picture.bytes = xcb_get_image_data(image.get());
    picture.length = static_cast<std::size_t>(length);
    picture.pitch = *pitch;
    picture.width = width;
    picture.height = height;
    // Depth 24 leaves the fourth byte undefined.
    picture.alpha_undefined = image->depth == 24;
    // owner takes over the reply's memory; bytes points into it and stays valid while any copy of
    // owner lives.
    picture.owner =
        std::shared_ptr<const void>(image.release(), [](const void* p) { std::free(const_cast<void*>(p)); });
    return picture;
  }

  X11Connection conn_;
  xcb_connection_t* c_;
  xcb_window_t window_;
  bool redirected_ = false;
  xcb_atom_t net_wm_state_ = XCB_ATOM_NONE;
  xcb_atom_t net_wm_state_hidden_ = XCB_ATOM_NONE;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
};

}  // namespace

// Rounds the row's bits up to the pad and converts them to bytes. For example, width 3 at 24 bits
// with pad 32 gives 72 bits, which is padded to 96 bits, a pitch of 12 bytes.
std::optional<std::uint64_t> image_row_pitch(std::uint32_t width, std::uint32_t bits_per_pixel,
                                             std::uint32_t scanline_pad) {
  // A pad that is not a whole number of bytes, or zero, cannot give a byte pitch.
  if (scanline_pad == 0 || scanline_pad % 8 != 0) return std::nullopt;
  const std::uint64_t bits = std::uint64_t{width} * bits_per_pixel;  // < 2^64: both below 2^32
  // Keeps bits + scanline_pad - 1 from overflowing in the rounding below.
  if (bits > std::numeric_limits<std::uint64_t>::max() - scanline_pad) return std::nullopt;
  const std::uint64_t padded = (bits + scanline_pad - 1) / scanline_pad * scanline_pad;
  return padded / 8;
}

Result<std::unique_ptr<WindowCapture>> X11WindowCaptureSource::open(WindowHandle window) {
  // Zero is X's None, and X ids are 32 bits wide, so any other handle cannot name a window.
  if (window == 0 || window > std::numeric_limits<std::uint32_t>::max()) return Error("the window is gone");
  auto conn = X11Connection::open();
  if (!conn) return conn.error();
  auto capture =
      std::make_unique<X11WindowCapture>(std::move(conn).value(), static_cast<xcb_window_t>(window));
  if (Status s = capture->set_up(); !s) return s.error();
  return std::unique_ptr<WindowCapture>(std::move(capture));
}

}  // namespace tarnix
