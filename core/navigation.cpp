/*
 * Decides which URLs the program's web views may show and which may be passed to outside programs.
 * Each URL is reduced to a scheme-and-host origin and compared with the web app's and the local
 * pages' origins. Prefix tests ignore ASCII case and surrounding Unicode space, except the
 * accounts column check, which compares the text as given.
 */
#include "core/navigation.hpp"

#include "core/unicode_space.hpp"

namespace tarnix {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  url = trim_unicode_space(url);
  const std::size_t separator = url.find("://");
  // An empty scheme, as in "://host", gives no origin.
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, separator));
  for (char c : scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  const std::string_view rest = url.substr(separator + 3);
  // Browsers read a backslash in an http(s) URL as a slash: "https://evil.test\@app/" loads evil.test.
  const bool web = scheme == "http" || scheme == "https";
  const std::string_view authority = rest.substr(0, rest.find_first_of(web ? "/?#\\" : "/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host_text = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_text.empty()) return std::nullopt;
  std::string host = ascii_lower(host_text);
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string_view port = std::string_view(host).substr(colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) host.resize(colon);
  }
  return scheme + "://" + host;
}

OriginClass same_origin_as_server(std::string_view url, std::string_view app, std::string_view local) {
  const auto origin = url_origin(url);
  if (!origin) return OriginClass::Other;
  // An unreadable app or local address gives no origin, which never equals the URL's origin.
  if (url_origin(app) == origin) return OriginClass::WebApp;
  if (url_origin(local) == origin) return OriginClass::LocalPage;
  return OriginClass::Other;
}

bool navigation_allowed(std::string_view url, std::string_view app, std::string_view local) {
  const std::string_view trimmed = trim_unicode_space(url);
  if (starts_with_ascii_ci(trimmed, "about:") || starts_with_ascii_ci(trimmed, "data:")) return true;
  // A blob holds content made by the page of its inner URL: only ours may be shown in the window.
  if (starts_with_ascii_ci(trimmed, "blob:")) {
    // The five characters of "blob:" are skipped and the inner URL is classed instead.
    return same_origin_as_server(trimmed.substr(5), app, local) != OriginClass::Other;
  }
  return same_origin_as_server(trimmed, app, local) != OriginClass::Other;
}

bool is_external_link(std::string_view url) {
  const std::string_view trimmed = trim_unicode_space(url);
  return starts_with_ascii_ci(trimmed, "http://") || starts_with_ascii_ci(trimmed, "https://") ||
         starts_with_ascii_ci(trimmed, "mailto:");
}

bool rail_navigation_allowed(std::string_view url, std::string_view local) {
  if (local.empty()) return false;
  // Without a final slash one is added, so the URL must go on past the origin text at a slash.
  if (!local.ends_with('/')) return url.starts_with(std::string(local) + "/");
  return url.starts_with(local);
}

}  // namespace tarnix
