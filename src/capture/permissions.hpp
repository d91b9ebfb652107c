#pragma once
// The system's permissions for the three kinds of capture.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnix {

enum class PermissionState : std::uint8_t { Granted = 0, Denied = 1, Undetermined = 2, NotApplicable = 3 };

struct Permissions {
  PermissionState mic = PermissionState::NotApplicable;
  PermissionState screen = PermissionState::NotApplicable;
  PermissionState system_audio = PermissionState::NotApplicable;
  bool operator==(const Permissions&) const = default;
};

// The microphone consent as the system keeps it in three places (machine-wide, the user's, and the user's
// for unpackaged apps): refused when any of them, trimmed, reads "Deny" in any letter case. Missing or
// unreadable values never refuse.
bool mic_consent_denied(const std::optional<std::string>& machine, const std::optional<std::string>& user,
                        const std::optional<std::string>& user_unpackaged);

// The text of a capture problem that a permission may explain.
std::string permission_hint(const Error& error, std::string_view label);

}  // namespace tarnix
