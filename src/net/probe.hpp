#pragma once
// The server check of the join page: does a WebSocket server (with a certificate that the TLS client
// accepts, for wss://) answer at a typed address within the time limit?
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/channel.hpp"
#include "core/account_address.hpp"
#include "core/state.hpp"
#include "net/connection.hpp"

namespace tarnix {

inline constexpr Duration PROBE_CONNECT_TIMEOUT = 10s;

struct ProbeRequest {
  AccountAddress address;
  std::string label;  // how the user's texts name the server: the web address without its scheme
  Sender<CoreEvent> events;
};

// The label of an address: its web address with everything up to and including the first "://" removed.
std::string probe_label(const AccountAddress& address);

// Connects, closes again, and posts one `CoreEvent::JoinResolved`.
boost::asio::awaitable<void> probe_server(ProbeRequest request, NetEnv env);

// Starts one check on its own strand; nobody waits for it.
void spawn_probe(boost::asio::any_io_executor executor, ProbeRequest request, NetEnv env);

}  // namespace tarnix
