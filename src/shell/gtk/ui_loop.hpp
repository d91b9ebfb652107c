#pragma once
// The main thread's event loop is GLib's (GTK runs on it). Other threads reach it only through a
// `UiLoopProxy`: events go into the loop's own queue, first in first out, and the loop is woken to handle
// them one at a time. Once the loop is closed, posted events are dropped without a word.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/ui_event.hpp"

typedef struct _GMainContext GMainContext;

namespace tarnix {

class UiLoopProxy : public std::enable_shared_from_this<UiLoopProxy> {
 public:
  using Handler = std::function<void(UiEvent)>;

  // `context` is the main context of the loop's thread (nullptr: the default one); `handler` runs there.
  static std::shared_ptr<UiLoopProxy> make(GMainContext* context, Handler handler);
  ~UiLoopProxy();

  // From any thread; never blocks on the loop.
  void post(UiEvent event);
  // From the loop's thread, as the loop ends: later events are dropped, queued ones too.
  void close();

 private:
  UiLoopProxy(GMainContext* context, Handler handler);
  void handle_queued();

  GMainContext* context_;
  Handler handler_;
  std::mutex mutex_;
  std::deque<UiEvent> queue_;
  bool open_ = true;
  bool wake_pending_ = false;
};

// The desktop `EventSink`: each event posted through the proxy. The sink holds the proxy weakly, so a
// sink kept by the app after the loop is gone drops what it is given.
EventSink post_ui_event_sink(const std::shared_ptr<UiLoopProxy>& proxy);

}  // namespace tarnix
