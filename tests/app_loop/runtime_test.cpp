#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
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

}  // namespace
}  // namespace tarnix
