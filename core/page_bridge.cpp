#include "core/page_bridge.hpp"

#include "core/json_writer.hpp"
#include "core/overload.hpp"
#include "core/page_sources.hpp"
#include "core/page_text.hpp"

namespace tarnix {

namespace {

bool append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return true;
  }
  return json::append_string(out, *text);
}

}  // namespace

std::string page_status_json(const PageStatus& status) {
  std::string out = "{\"signedIn\":";
  out += status.signed_in ? "true" : "false";
  out += ",\"pairing\":";
  out += status.pairing ? "true" : "false";
  out += ",\"code\":";
  bool ok = append_optional(out, status.code);
  out += ",\"account\":";
  ok = ok && append_optional(out, status.account);
  out += ",\"accounts\":[";
  for (std::size_t i = 0; ok && i < status.accounts.size(); ++i) {
    if (i > 0) out += ',';
    ok = json::append_string(out, status.accounts[i]);
  }
  out += "],\"app\":";
  ok = ok && append_optional(out, status.app);
  out += '}';
  if (!ok) return "{}";
  return out;
}

std::string init_script(std::string_view version, std::string_view os) {
  const std::string version_json = json_string_or_empty(version);
  const std::string os_json = json_string_or_empty(os);
  return fill_placeholders(page_sources::INIT_SCRIPT, {{"VERSION", version_json}, {"OS", os_json}});
}

std::string page_status_script(const PageStatus& status) {
  return "window.__velmoraStatus && window.__velmoraStatus(" + page_status_json(status) + ");";
}

std::string page_reply_script(std::uint64_t id, const PageResult& result) {
  const auto [ok, text] = std::visit(
      Overload{[](const PageResult::Ok& r) { return std::pair{true, std::string_view(r.value)}; },
               [](const PageResult::Error& r) { return std::pair{false, std::string_view(r.reason)}; }},
      result.kind);
  return "window.__velmoraReply && window.__velmoraReply(" + std::to_string(id) + ", " + (ok ? "true" : "false") +
         ", " + json_string_or_empty(text) + ");";
}

std::string join_error_script(std::string_view reason) {
  return "window.__velmoraJoinError && window.__velmoraJoinError(" + json_string_or_empty(reason) + ");";
}

}  // namespace tarnix
