#pragma once
// A small web site of the test's own on 127.0.0.1 (a free port), served on the GTK main loop that the
// tests pump: pages and redirections by path, answers held back until the test lets them go, and the
// list of every request it received.
#include <libsoup/soup.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnix::testing {

class LocalSite {
 public:
  LocalSite() : server_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(server_, nullptr, &LocalSite::handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      const std::string message = error ? error->message : "?";
      if (error) g_error_free(error);
      g_object_unref(server_);
      throw std::runtime_error("the test site cannot listen: " + message);
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LocalSite() {
    for (SoupServerMessage* message : held_) g_object_unref(message);
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  LocalSite(const LocalSite&) = delete;
  LocalSite& operator=(const LocalSite&) = delete;

  // "http://127.0.0.1:PORT" followed by the path.
  std::string address(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // What the site answers at a path: a page, or a redirection (302 unless told) to an address. Any other
  // path gets a small page naming it.
  void page(const std::string& path, std::string html) { routes_[path] = {std::move(html), "", 0}; }
  void redirect(const std::string& path, std::string to, unsigned status = 302) {
    routes_[path] = {"", std::move(to), status};
  }
  // The answers at `path` wait until `release` (the requests count as received at once).
  void hold(const std::string& path) { held_paths_.insert(path); }
  void release() {
    for (SoupServerMessage* message : std::exchange(held_, {})) {
      soup_server_message_unpause(message);
      g_object_unref(message);
    }
  }
  // Every request received, as "METHOD /path", in order.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  struct Route {
    std::string html;
    std::string redirect_to;
    unsigned redirect_status;
  };

  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LocalSite*>(data);
    self->requests_.push_back(std::string(soup_server_message_get_method(message)) + " " + path);
    const auto route = self->routes_.find(path);
    if (route != self->routes_.end() && !route->second.redirect_to.empty()) {
      soup_server_message_set_redirect(message, route->second.redirect_status,
                                       route->second.redirect_to.c_str());
    } else {
      const std::string html = route != self->routes_.end()
                                   ? route->second.html
                                   : "<!doctype html><title>" + std::string(path) + "</title><p>" + path;
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY, html.data(),
                                       html.size());
    }
    if (self->held_paths_.contains(path)) {
      soup_server_message_pause(message);
      self->held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
    }
  }

  SoupServer* server_;
  unsigned port_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::set<std::string> held_paths_;
  std::vector<SoupServerMessage*> held_;
};

}  // namespace tarnix::testing
