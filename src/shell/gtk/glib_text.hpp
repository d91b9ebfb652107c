#pragma once
// Texts that GLib hands over to be freed with g_free.
#include <glib.h>

#include <memory>
#include <string>

namespace tarnix {

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// The text as a string ("" for none), freeing it.
inline std::string take_text(gchar* text) {
  GText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace tarnix
