#pragma once
// The credential store: one secret per (service, user). Reading and deleting end with the secret (or
// success), the answer that there is no such entry, or a failure with a text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnix {

struct CredentialNoEntry {
  bool operator==(const CredentialNoEntry&) const = default;
};
struct CredentialFailure {
  std::string text;
  // The store did not answer within its time limit (a locked keychain whose unlock prompt nobody answered,
  // a bus that does not answer): what it keeps is unknown, not absent.
  bool unanswered = false;
  bool operator==(const CredentialFailure&) const = default;
};
struct CredentialDeleted {
  bool operator==(const CredentialDeleted&) const = default;
};

using CredentialRead = std::variant<std::string, CredentialNoEntry, CredentialFailure>;
using CredentialDelete = std::variant<CredentialDeleted, CredentialNoEntry, CredentialFailure>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialRead read(std::string_view service, std::string_view user) = 0;
  // Absent when the secret is kept.
  virtual std::optional<CredentialFailure> keep(std::string_view service, std::string_view user,
                                                std::string_view secret) = 0;
  virtual CredentialDelete forget(std::string_view service, std::string_view user) = 0;
};

// The desktop's keychain (the Secret Service over the session's D-Bus), one per process. It is reached on
// first use; when it cannot be reached, that failure is kept and every operation ends with it.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace tarnix
