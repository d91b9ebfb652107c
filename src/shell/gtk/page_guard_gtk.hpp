#pragma once
// The window's side of its page guard (the library in web_extension/ that WebKit loads into each web
// process): finds the library, hands it to the web context with what it must know, keeps it told of the
// web app's address, hears which navigations of a main frame it refused, and sends ticket replies
// through it to the document that asked. Runs on the GTK main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/page_handlers.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnix {

// The folder of the guard's library: "web-extensions" beside the program (the build tree puts it
// there), else "../lib/tarnix-desktop/web-extensions" from the program's folder (an installed program),
// else, for a program of the build tree that lives elsewhere in it (the tests), the build tree's folder.
std::optional<std::filesystem::path> web_extensions_folder();

class PageGuardGtk {
 public:
  // Every web process that `context` starts from now on loads the guard. `bridge_world` is the page
  // bridge's script world, where each top document finds its key. Without the library the window still
  // works: a warning says that other sites are then only stopped when they answer.
  PageGuardGtk(WebKitWebContext* context, std::shared_ptr<SharedPageStatus> status, std::string bridge_world);
  ~PageGuardGtk();
  PageGuardGtk(const PageGuardGtk&) = delete;
  PageGuardGtk& operator=(const PageGuardGtk&) = delete;

  // Tells every web process the web app's address as it is now: before the window loads a page.
  void tell_web_app();
  // The addresses that `view`'s main frame was refused go to `refused`, for as long as this guard lives.
  void watch_refusals(WebKitWebView* view, std::function<void(const std::string&)> refused);
  // Runs `script` in `view`'s main frame when it still shows the document with key `document`; logs
  // why not otherwise.
  void send_reply(WebKitWebView* view, const std::string& document, const std::string& script);

 private:
  static void on_initialize(WebKitWebContext* context, void* data);

  struct Watch {
    WebKitWebView* view;
    std::function<void(const std::string&)> refused;
  };

  WebKitWebContext* context_;
  std::shared_ptr<SharedPageStatus> status_;
  std::string bridge_world_;
  std::vector<std::unique_ptr<Watch>> watches_;
};

}  // namespace tarnix
