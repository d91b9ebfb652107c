/*
 * One process-wide mutex serializes every xcb_connect, held until the connect returns.
 */
#include "platform/linux/x11_connect.hpp"

#include <mutex>

namespace tarnix {

xcb_connection_t* connect_to_x_server() {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return xcb_connect(nullptr, nullptr);
}

}  // namespace tarnix
