#pragma once
// What the app asks of the main thread: one change of the tray, the window or its pages. The app never
// touches them itself; it posts `UiEvent`s through the `EventSink`.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/page_bridge.hpp"
#include "core/tray_menu.hpp"

namespace tarnix {

struct UiEvent {
  struct SetTray {
    TrayMenu menu;
  };
  struct SetStatus {
    PageStatus status;
  };
  struct Raise {};
  struct PageReply {
    std::uint64_t id = 0;
    bool ok = false;
    std::string text;  // the ticket (a secret) when ok, else the refusal
  };
  struct OpenOutside {
    std::string link;
  };
  struct ReloadPage {};
  struct OpenJoinPage {};
  struct JoinError {
    std::string text;
  };
  struct Exit {};
  using Kind = std::variant<SetTray, SetStatus, Raise, PageReply, OpenOutside, ReloadPage, OpenJoinPage, JoinError,
                            Exit>;
  Kind kind;
};

// Takes one event from any thread; never blocks, reports nothing.
using EventSink = std::function<void(UiEvent)>;

// The headless sink: nothing is shown, so every event is dropped.
inline EventSink headless_event_sink() {
  return [](const UiEvent&) {};
}

}  // namespace tarnix
