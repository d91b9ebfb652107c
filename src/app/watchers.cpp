// Four small tasks that turn time and the state of the computer into events for the app loop.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/console_interrupt.hpp"
#include "app/timer_rules.hpp"
#include "base/log.hpp"
#include "core/menu_id.hpp"

namespace tarnix {

namespace asio = boost::asio;

namespace {

// Runs `job` on a blocking thread of the run time and resumes the caller on its own executor with the
// result, or with the failure's text when the job threw.
//
// g++ 12 may destroy a temporary of a co_await expression twice, so callers pass a named job and nothing
// in the awaited expression owns anything: this is no coroutine and takes the job by reference.
template <class T>
asio::awaitable<Result<T>> run_blocking(Runtime& runtime, const std::shared_ptr<std::function<T()>>& job) {
  auto shared_job = job;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
      [&runtime, shared_job](auto handler) {
        auto executor = asio::get_associated_executor(handler, runtime.executor());
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        runtime.spawn_blocking([shared_handler, executor, shared_job] {
          std::optional<Result<T>> result;
          try {
            result.emplace((*shared_job)());
          } catch (const std::exception& e) {
            result.emplace(Error(e.what()));
          } catch (...) {
            result.emplace(Error("the job failed"));
          }
          asio::post(executor, [shared_handler, result = std::move(*result)]() mutable {
            (*shared_handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> watch_calls(Sender<CoreEvent> events, AppServices* services, Runtime* runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Mono::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    const auto fired = Mono::now();
    const auto job = std::make_shared<std::function<std::vector<DetectedCall>()>>(
        [platform = services->platform] {
          return platform ? platform->list_calls_now() : std::vector<DetectedCall>{};
        });
    Result<std::vector<DetectedCall>> calls = co_await run_blocking(*runtime, job);
    if (!calls) {
      log_warn(LOG_APP, "looking for calls failed: {}", calls.error().message());
    } else if (!events.send(CoreEvent{CoreEvent::CallsChanged{std::move(calls.value())}})) {
      co_return;
    }
    deadline = next_delayed(deadline, fired, CALL_POLL_PERIOD);
  }
}

asio::awaitable<void> tick_every_second(Sender<CoreEvent> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Mono::now();
  auto deadline = start;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    if (!events.send(CoreEvent{CoreEvent::Tick{}})) co_return;
    deadline = next_skipping(start, std::max(Mono::now(), deadline), TICK_PERIOD);
  }
}

asio::awaitable<void> watch_microphones(Sender<CoreEvent> events, AppServices* services, Runtime* runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Mono::now();
  std::optional<std::vector<std::string>> last;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    const auto fired = Mono::now();
    const auto job = std::make_shared<std::function<std::vector<std::string>()>>(
        [list = services->list_mics] { return list ? list() : std::vector<std::string>{}; });
    Result<std::vector<std::string>> names = co_await run_blocking(*runtime, job);
    if (names && names.value() != last) {
      last = names.value();
      if (!events.send(CoreEvent{CoreEvent::MicrophonesChanged{std::move(names.value())}})) co_return;
    }
    deadline = next_delayed(deadline, fired, MIC_POLL_PERIOD);
  }
}

asio::awaitable<void> wait_for_interrupt(Sender<CoreEvent> events) {
  // A signal that cannot be listened for ends this task without a word.
  Result<std::unique_ptr<ConsoleInterrupts>> listening =
      ConsoleInterrupts::listen(co_await asio::this_coro::executor);
  if (!listening) co_return;
  const std::unique_ptr<ConsoleInterrupts> interrupts = std::move(listening.value());
  const Result<int> first = co_await interrupts->first();
  if (!first) co_return;
  log_info(LOG_APP, "{}", quitting_line(first.value()));
  events.send(CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Quit{}}}});
  // Nothing more to wait for here: a second signal, now or while the app shuts down, ends the process in
  // the handler itself.
}

}  // namespace tarnix
