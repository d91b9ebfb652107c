#include "app/runtime.hpp"
#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnix {
namespace {

namespace asio = boost::asio;

// A task that never ends by itself and keeps its coroutine moving between the two workers while it is
// aborted: it hands itself back to its executor again and again.
asio::awaitable<void> busy_forever() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) co_await asio::post(executor, asio::use_awaitable);
}

// The abort of a task runs where the task runs: every task ends as cancelled, and (under ThreadSanitizer)
// the cancellation never meets the task's own thread installing or clearing its handler.
TEST(Runtime, AbortedTasksEndCancelledWhateverWorkerTheyAreOn) {
  auto runtime = std::move(Runtime::start().value());
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 64; ++i) tasks.push_back(runtime->spawn(busy_forever));
  for (const TaskHandle& task : tasks) task.abort();
  for (const TaskHandle& task : tasks) {
    task.state()->wait_for(std::chrono::seconds(10));
    EXPECT_EQ(task.state()->ending(), TaskEnding::Cancelled);
  }
  EXPECT_TRUE(runtime->shutdown());
}

TEST(Runtime, ATaskThatEndsCompletesAndOneThatThrowsIsReportedSo) {
  auto runtime = std::move(Runtime::start().value());
  TaskHandle done = runtime->spawn([]() -> asio::awaitable<void> { co_return; });
  TaskHandle threw = runtime->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("a failing task");
    co_return;
  });
  EXPECT_TRUE(join_with_timeout(done, std::chrono::seconds(10)));
  EXPECT_FALSE(join_with_timeout(threw, std::chrono::seconds(10)));
  EXPECT_FALSE(done) << "the handle is released either way";
}

// A blocking job that the shutdown left behind (as the watchers' listing of calls can be) ends after the run
// time is gone: it still hands its result to its task's strand and lets go of it, and touches no freed
// memory doing so.
TEST(Runtime, AJobLeftBehindMayStillPostToItsStrandAfterTheRunTimeIsGone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto runtime = std::move(Runtime::start().value());
  runtime->spawn_blocking([strand = asio::make_strand(runtime->io()), released] {
    released.wait();
    asio::post(strand, [] {});
  });
  EXPECT_FALSE(runtime->shutdown(std::chrono::milliseconds(50))) << "the job was not left behind";
  EXPECT_GT(detached_work_running(), 0);
  runtime.reset();
  release.set_value();
  for (int i = 0; i < 1000 && detached_work_running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(detached_work_running(), 0);
}

}  // namespace
}  // namespace tarnix
