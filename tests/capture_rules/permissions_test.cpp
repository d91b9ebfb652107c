/*
 * Tests consent and permission rules for capture: how mic_consent_denied combines three optional
 * setting values, the hint that points to the system settings, and the Linux platform reporting no
 * capture permissions to ask for.
 */
#include "capture/permissions.hpp"

#include <gtest/gtest.h>

#include "capture/linux_platform.hpp"

namespace tarnix {
namespace {

TEST(MicConsent, AnyDenyWinsAndMissingValuesNeverRefuse) {
  using O = std::optional<std::string>;
  struct Case {
    O machine, user, unpackaged;
    bool denied;
  };
  // A value denies when it reads deny in any case with spaces around it trimmed. "Denied", "xdeny"
  // and an empty string do not deny, a missing value never does, and one Deny among Allows still
  // denies.
  const Case cases[] = {
      {"Allow", "Allow", "Allow", false},    {std::nullopt, std::nullopt, " deny ", true},
      {"Deny", "Allow", std::nullopt, true}, {std::nullopt, std::nullopt, std::nullopt, false},
      {"Denied", "xdeny", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mic_consent_denied(c.machine, c.user, c.unpackaged), c.denied)
        << c.machine.value_or("-") << "/" << c.user.value_or("-") << "/" << c.unpackaged.value_or("-");
  }
}

TEST(PermissionHint, NamesTheSettingsPlace) {
  // The error's text gets a period and a sentence naming the settings place, with the given name
  // as its last step.
  EXPECT_EQ(permission_hint(Error("Velmora may not use the microphone"), "Microphone"),
            "Velmora may not use the microphone. Allow Velmora in the system's settings (Privacy & Security "
            "\xE2\x80\xBA Microphone) and listen again.");
}

TEST(LinuxPlatform, HasNoPermissionsToAskFor) {
  // All three permission states are NotApplicable even with default Facilities.
  LinuxPlatform platform(Facilities{});
  EXPECT_EQ(platform.capture_permissions(),
            (Permissions{PermissionState::NotApplicable, PermissionState::NotApplicable,
                         PermissionState::NotApplicable}));
}

}  // namespace
}  // namespace tarnix
