#include "shell/gtk/ui_loop.hpp"

#include <glib.h>

namespace tarnix {

std::shared_ptr<UiLoopProxy> UiLoopProxy::make(GMainContext* context, Handler handler) {
  return std::shared_ptr<UiLoopProxy>(new UiLoopProxy(context, std::move(handler)));
}

UiLoopProxy::UiLoopProxy(GMainContext* context, Handler handler)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      handler_(std::move(handler)) {}

UiLoopProxy::~UiLoopProxy() {
  g_main_context_unref(context_);
}

void UiLoopProxy::post(UiEvent event) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  queue_.push_back(std::move(event));
  if (wake_pending_) return;  // the loop will take this one with the others
  wake_pending_ = true;
  // Always a source of its own, never a call in place: a post from the loop's own thread (a menu handler)
  // must not run the next event inside the current one. The wake holds the proxy, so the queue outlives it.
  auto* keep = new std::shared_ptr<UiLoopProxy>(shared_from_this());
  GSource* wake = g_idle_source_new();
  g_source_set_priority(wake, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      wake,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<UiLoopProxy>*>(data))->handle_queued();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<UiLoopProxy>*>(data); });
  g_source_attach(wake, context_);
  g_source_unref(wake);
}

void UiLoopProxy::handle_queued() {
  for (;;) {
    UiEvent event;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || !open_) {
        wake_pending_ = false;
        return;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    // Handled outside the lock: a handler may post again (the tray's reload entry does).
    handler_(std::move(event));
  }
}

void UiLoopProxy::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  queue_.clear();
}

EventSink post_ui_event_sink(const std::shared_ptr<UiLoopProxy>& proxy) {
  return [weak = std::weak_ptr<UiLoopProxy>(proxy)](UiEvent event) {
    if (auto loop = weak.lock()) loop->post(std::move(event));
  };
}

}  // namespace tarnix
