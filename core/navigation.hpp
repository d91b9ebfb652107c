#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// Whose page a URL is: the current server's web app, our own local pages, or anybody else's.
enum class OriginClass : std::uint8_t {
  WebApp = 0,
  LocalPage = 1,
  Other = 2,
};

// The origin of a URL: lower-case scheme, "://", lower-case host and the port unless it is the
// scheme's default ("https://acme.example.org", "http://localhost:5180"); none for a URL without
// "://", with a malformed scheme or with an empty host.
std::optional<std::string> url_origin(std::string_view url);

// Classes a URL by its origin against the web app's address and the local pages' origin; the web app
// wins when the two have the same origin.
OriginClass same_origin_as_server(std::string_view url, std::string_view app, std::string_view local);

// Whether the main web view may show a URL: pages of the web app and the local pages, "about:" and
// "data:" pages, and "blob:" pages made by the web app or the local pages.
bool navigation_allowed(std::string_view url, std::string_view app, std::string_view local);

// Whether a URL may be handed to the user's browser or mail program: http, https and mailto only.
bool is_external_link(std::string_view url);

// Whether the accounts column may show a URL: only below the local origin. The local origin's text is
// taken with a final "/", so "http://velmora.localhost" does not admit "http://velmora.localhost.evil.test/".
bool rail_navigation_allowed(std::string_view url, std::string_view local);

}  // namespace tarnix
