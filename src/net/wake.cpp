#include "net/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnix {

namespace asio = boost::asio;

Wake::Wake(asio::any_io_executor executor, const Clock& clock)
    : shared_(std::make_shared<Shared>()), clock_(clock), timer_(executor) {
  shared_->owner = this;
  shared_->executor = std::move(executor);
  watch_ = clock_.watch(hook());
}

Wake::~Wake() {
  watch_.reset();
  std::lock_guard lock(shared_->mutex);
  shared_->owner = nullptr;
  // A hook kept by another thread (a name lookup left behind) holds nothing of the loop from now on: the
  // executor is let go of here, on the loop's side, not whenever and wherever that thread lets go of it.
  shared_->executor = {};
}

std::function<void()> Wake::hook() const {
  return [shared = shared_] {
    if (shared->pending.exchange(true)) return;
    std::lock_guard lock(shared->mutex);
    if (!shared->owner) return;
    asio::post(shared->executor, [shared] {
      shared->pending = false;
      // The owner is only destroyed on this executor, so it is still there when this runs if it was
      // there when this was queued... unless it went in between: look again.
      std::lock_guard inner(shared->mutex);
      if (shared->owner) shared->owner->signal();
    });
  };
}

void Wake::signal() {
  signalled_ = true;
  timer_.cancel();
}

asio::awaitable<void> Wake::wait(std::optional<Instant> deadline) {
  if (!signalled_) {
    timer_.expires_at(deadline ? clock_.wake_time(*deadline) : Instant::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  signalled_ = false;
}

Watchdog::Watchdog(asio::any_io_executor executor, const Clock& clock, Instant deadline,
                   std::function<void()> on_fire)
    : state_(std::make_shared<State>(executor, clock)) {
  asio::co_spawn(executor, run(state_, deadline, std::move(on_fire)), asio::detached);
}

Watchdog::~Watchdog() {
  stop();
}

void Watchdog::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->wake.signal();
}

asio::awaitable<void> Watchdog::run(std::shared_ptr<State> state, Instant deadline,
                                    std::function<void()> on_fire) {
  while (!state->stopped && state->wake.clock().now() < deadline) co_await state->wake.wait(deadline);
  if (state->stopped) co_return;
  state->fired = true;
  on_fire();
}

}  // namespace tarnix
