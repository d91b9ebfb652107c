#pragma once
// The live session: the time during which the connection task holds one open WebSocket.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "net/connection.hpp"
#include "net/wake.hpp"
#include "net/websocket.hpp"

namespace tarnix {

inline constexpr Duration PING_PERIOD = 20s;
inline constexpr Duration SILENCE_LIMIT = 60s;
inline constexpr Duration SEND_TIMEOUT = 10s;
inline constexpr Duration CLOSE_TIMEOUT = 2s;

// Serves one session and returns when it has ended, the socket dropped. `wake` is the task's wake, to which
// the three queues already signal; `started` is the instant the connection opened; `generation` the
// generation of its server, which the server's messages carry to the app (a SetServer naming the same
// server moves the session to the new generation). A failure inside the session (an exception) comes out
// of it only once the socket has been let go of, nothing pending on it.
boost::asio::awaitable<void> run_session(std::unique_ptr<WebSocket> socket, ConnState& state, NetEnv env,
                                         Wake& wake, Instant started, std::uint64_t& generation);

}  // namespace tarnix
