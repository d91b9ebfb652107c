// The loop's proxy on a real GLib main context: order, wake-ups from other threads, and the end.
#include "shell/gtk/ui_loop.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

// A private context run on this thread, as the program runs the default one on its main thread.
class UiLoop : public ::testing::Test {
 protected:
  // Each test gets its own new context, so a source left over from one test cannot fire in
  // another; the destructor drops the one reference taken here.
  UiLoop() : context(g_main_context_new()) {}
  ~UiLoop() override { g_main_context_unref(context); }

  // Runs the context until `done` or about five seconds.
  template <class Pred>
  bool run_until(Pred done) {
    // The deadline stops a lost event from hanging the run: after five seconds the loop gives up
    // and the assertion prints how far it got.
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end) {
      // The iteration does not block; when it dispatched nothing, a one-millisecond sleep keeps
      // the loop from spinning while other threads post.
      if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
    }
    // The predicate is checked once more, so a condition met on the last iteration still counts as
    // done.
    return done();
  }

  GMainContext* context;
  std::vector<std::string> seen;
};

// Reduces an event to a short label: the error text for JoinError, "reload" for ReloadPage and "?"
// for any other kind, so expectations compare plain strings.
std::string text_of(const UiEvent& event) {
  if (auto* e = std::get_if<UiEvent::JoinError>(&event.kind)) return e->text;
  if (std::holds_alternative<UiEvent::ReloadPage>(event.kind)) return "reload";
  return "?";
}

TEST_F(UiLoop, EventsFromSeveralThreadsArriveEachInTheOrderPosted) {
  // The handler is expected to run from this thread's iterations of the context, so `seen` is
  // written here and not by the posting threads.
  auto proxy = UiLoopProxy::make(context, [&](UiEvent e) { seen.push_back(text_of(e)); });
  EventSink sink = post_ui_event_sink(proxy);
  constexpr int THREADS = 3, EACH = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; ++t) {
    // Each label is "thread:index"; for example, "2:17" is the eighteenth post of thread 2.
    posters.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i)
        sink(UiEvent{UiEvent::JoinError{std::to_string(t) + ":" + std::to_string(i)}});
    });
  }
  // The wait comes before the joins, so events are dispatched while the threads are still posting.
  ASSERT_TRUE(run_until([&] { return seen.size() == THREADS * EACH; })) << seen.size();
  for (auto& p : posters) p.join();
  // Only each thread's own order is checked, since posts from different threads may interleave.
  // next[t] is the index expected next from thread t, so "1:0", "0:0", "1:1" passes, but "1:1"
  // before "1:0" fails.
  std::vector<int> next(THREADS, 0);
  for (const std::string& s : seen) {
    const int t = std::stoi(s.substr(0, s.find(':')));
    EXPECT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[t]++) << s;
  }
}

TEST_F(UiLoop, APostFromAHandlerWaitsForTheNextTurn) {
  // It is declared before make() so the handler can capture it and post through the proxy that is
  // calling it.
  std::shared_ptr<UiLoopProxy> proxy;
  proxy = UiLoopProxy::make(context, [&](UiEvent e) {
    seen.push_back("start " + text_of(e));
    // The nested post must not run inside this call: the expected order puts "start reload" after
    // "end first".
    if (text_of(e) == "first") proxy->post(UiEvent{UiEvent::ReloadPage{}});
    seen.push_back("end " + text_of(e));
  });
  proxy->post(UiEvent{UiEvent::JoinError{"first"}});
  ASSERT_TRUE(run_until([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"start first", "end first", "start reload", "end reload"}));
}

TEST_F(UiLoop, AfterTheEndEventsAreDroppedQuietly) {
  auto proxy = UiLoopProxy::make(context, [&](UiEvent e) { seen.push_back(text_of(e)); });
  EventSink sink = post_ui_event_sink(proxy);
  // This event is queued while the proxy is open, yet the close that follows must drop it too.
  sink(UiEvent{UiEvent::JoinError{"queued"}});
  proxy->close();
  sink(UiEvent{UiEvent::JoinError{"after close"}});
  // Drains every pending source, so any event that was not dropped would reach `seen`.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // Once this handle is gone, the sink is the only remaining way to post.
  proxy.reset();
  sink(UiEvent{UiEvent::JoinError{"after the loop is gone"}});  // no crash, no effect
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tarnix
