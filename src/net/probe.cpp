/*
 * Checks whether a WebSocket server answers at a typed address. One connection attempt runs as its
 * own coroutine, fills a shared slot and calls the wake hook, while the probe loops until the slot
 * holds a result or the deadline passes. A connection that opens is closed again at once under a
 * close limit. A failure or a timeout becomes a refusal text built around the request's label. At
 * the end one JoinResolved event is posted, carrying either the address or that refusal.
 */
#include "net/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/outside_text.hpp"
#include "net/session.hpp"
#include "net/tls.hpp"
#include "net/wake.hpp"
#include "net/websocket.hpp"
#include "net/ws_url.hpp"

namespace tarnix {
namespace {

namespace asio = boost::asio;

// Shared by the probe and its attempt coroutine, so it stays alive for an attempt that ends after
// the probe has stopped waiting.
struct ProbeSlot {
  std::optional<Result<std::unique_ptr<WebSocket>>> result;
};

asio::awaitable<void> run_probe_attempt(std::shared_ptr<WsConnect> connect, std::shared_ptr<ProbeSlot> slot,
                                        std::function<void()> done) {
  // The result is stored before the hook runs, so the woken probe finds it set.
  slot->result.emplace(co_await connect->run());
  done();
}

}  // namespace

std::string probe_label(const AccountAddress& address) {
  const std::size_t scheme = address.web.find("://");
  return scheme == std::string::npos ? address.web : address.web.substr(scheme + 3);
}

asio::awaitable<void> probe_server(ProbeRequest request, NetEnv env) {
  install_tls_provider();
  auto executor = co_await asio::this_coro::executor;
  Wake wake(executor, env.clock);
  const Instant deadline = env.clock.now() + PROBE_CONNECT_TIMEOUT;
  auto connector = std::make_shared<WsConnect>(executor, request.address.server);
  auto slot = std::make_shared<ProbeSlot>();
  asio::co_spawn(executor, run_probe_attempt(connector, slot, wake.hook()), asio::detached);

  std::optional<std::string> refusal;
  for (;;) {
    // The result is looked at before the deadline, so an attempt that finished just as the limit
    // passed still counts.
    if (slot->result) {
      if (!slot->result->ok()) {
        log_info(LOG_NET, "no Velmora at {}: {}", quote_outside_text(request.address.server),
                 quote_outside_text(slot->result->error().to_string()));
        if (needs_secure_connection(request.address.server)) {
          // Not tried at all: "hello" would carry the token in clear text across the network.
          refusal = fmt::format(
              "{} is another computer: its address needs a secure connection, https:// (not http:// or "
              "ws://).",
              request.label);
        } else {
          refusal =
              fmt::format("No Velmora answers at {}. Check its name, as in its address.", request.label);
        }
      } else {
        std::unique_ptr<WebSocket> socket = std::move(*slot->result).value();
        WebSocket& raw = *socket;
        // If the close does not end within CLOSE_TIMEOUT the watchdog aborts the socket; the abort
        // after it drops the socket whatever came of the close.
        Watchdog watchdog(executor, env.clock, env.clock.now() + CLOSE_TIMEOUT, [&raw] { raw.abort(); });
        co_await raw.close();
        watchdog.stop();
        raw.abort();
      }
      break;
    }
    if (env.clock.now() >= deadline) {
      connector->abandon();
      refusal = fmt::format("{} took too long to answer. Check the name, or your connection, and try again.",
                            request.label);
      break;
    }
    // Sleeps until the attempt's hook runs or the deadline comes, then looks again.
    co_await wake.wait(deadline);
  }

  CoreEvent::JoinResolved resolved;
  if (refusal) {
    resolved.result = std::move(*refusal);
  } else {
    resolved.result = std::move(request.address);
  }
  (void)request.events.try_send(CoreEvent{std::move(resolved)});
}

void spawn_probe(asio::any_io_executor executor, ProbeRequest request, NetEnv env) {
  asio::co_spawn(asio::make_strand(executor), probe_server(std::move(request), env), asio::detached);
}

}  // namespace tarnix
