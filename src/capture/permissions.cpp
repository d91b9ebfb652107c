/*
 * Decides whether any of three stored microphone consent values refuses access, and words a
 * capture error with a hint to allow the app in the system's settings and listen again.
 */
#include "capture/permissions.hpp"

#include <fmt/format.h>

namespace tarnix {
namespace {

bool reads_deny(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view v = *value;
  // Spaces and the control characters from tab through carriage return count as white space.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  // For example "  DENY\n" trims to "DENY" and matches, while "denied" has six letters and fails
  // here.
  if (v.size() != 4) return false;
  constexpr std::string_view DENY = "deny";
  for (std::size_t i = 0; i < 4; ++i) {
    // Only ASCII capitals are lowered, so any other byte must equal "deny" as it is.
    const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != DENY[i]) return false;
  }
  return true;
}

}  // namespace

bool mic_consent_denied(const std::optional<std::string>& machine, const std::optional<std::string>& user,
                        const std::optional<std::string>& user_unpackaged) {
  return reads_deny(machine) || reads_deny(user) || reads_deny(user_unpackaged);
}

std::string permission_hint(const Error& error, std::string_view label) {
  return fmt::format(
      "{}. Allow Velmora in the system's settings (Privacy & Security \xE2\x80\xBA {}) and listen again.",
      error.to_string(), label);
}

}  // namespace tarnix
