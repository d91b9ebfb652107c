// The credential store on the Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/credential_store.hpp"

namespace tarnix {
namespace {

// A keychain that waits for an unlock prompt, or a bus that does not answer, must not hold the app for
// the bus's own 25 s: the call is cancelled after this long and counts as a failure.
constexpr std::chrono::seconds CALL_LIMIT{5};

// Built on the first call only, and every lookup, store and clear uses this address, so items
// match on their "service" and "user" strings. The zeroed entries after those two end the
// attribute list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "group.tq5.tarnix.desktop";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels its GCancellable when the limit runs out before the call is over.
class CallDeadline {
 public:
  // The limit counts from construction: the timer waits up to CALL_LIMIT for over_ and, if the
  // wait runs out, cancels, so the blocking call given get() ends with G_IO_ERROR_CANCELLED. Build
  // it just before the call and keep it alive until the call returns.
  CallDeadline() : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // With the predicate, an over_ set before the wait began is seen at once, and a spurious
      // wakeup does not end the wait.
      if (!done_.wait_for(lock, CALL_LIMIT, [this] { return over_; })) g_cancellable_cancel(cancellable_);
    });
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  // Notifying lets join return as soon as the call is over rather than after the full limit; the
  // cancellable is released only once the thread that may cancel it has ended.
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    done_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::thread timer_;
};

// Frees the error after copying its message. A cancelled call becomes "no answer within 5 s" with
// true as the second argument; any other error keeps its own message.
CredentialFailure take_failure(GError* error) {
  CredentialFailure failure{error->message != nullptr ? error->message : "unknown failure"};
  // Only the deadline cancels: a cancelled call is one that got no answer in time.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    failure = CredentialFailure{fmt::format("no answer within {} s", CALL_LIMIT.count()), true};
  }
  g_error_free(error);
  return failure;
}

class Attributes {
 public:
  // The object's own copies of the strings keep the C strings passed to secret_attributes_build
  // valid for the object's life.
  Attributes(std::string_view service, std::string_view user) : service_(service), user_(user) {
    table_ =
        secret_attributes_build(token_schema(), "service", service_.c_str(), "user", user_.c_str(), nullptr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table_); }
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string user_;
  GHashTable* table_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  ~SecretServiceStore() override {
    if (service_ != nullptr) g_object_unref(service_);
  }

  // A lookup that matches nothing gives no value and no error, so the error is tested first, and
  // only then does a null value mean no entry.
  CredentialRead read(std::string_view service, std::string_view user) override {
    SecretService* secrets = nullptr;
    if (auto failure = open(secrets)) return *failure;
    Attributes attributes(service, user);
    CallDeadline deadline;
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(secrets, token_schema(), attributes.get(), deadline.get(), &error);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return take_failure(error);
    }
    if (value == nullptr) return CredentialNoEntry{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The reported length is used, not a terminating zero, so zero bytes inside the secret are
    // kept.
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return secret;
  }

  std::optional<CredentialFailure> keep(std::string_view service, std::string_view user,
                                        std::string_view secret) override {
    SecretService* secrets = nullptr;
    if (auto failure = open(secrets)) return *failure;
    Attributes attributes(service, user);
    const std::string label = fmt::format("Velmora token for {}", user);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    CallDeadline deadline;
    GError* error = nullptr;
    const gboolean kept =
        secret_service_store_sync(secrets, token_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, deadline.get(), &error);
    secret_value_unref(value);
    if (error != nullptr) return take_failure(error);
    if (!kept) return CredentialFailure{"the keychain did not keep it"};
    return std::nullopt;
  }

  CredentialDelete forget(std::string_view service, std::string_view user) override {
    SecretService* secrets = nullptr;
    if (auto failure = open(secrets)) return *failure;
    Attributes attributes(service, user);
    CallDeadline deadline;
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(secrets, token_schema(), attributes.get(), deadline.get(), &error);
    if (error != nullptr) return take_failure(error);
    if (!removed) return CredentialNoEntry{};
    return CredentialDeleted{};
  }

 private:
  // Reaches the Secret Service once; a failure is kept, so that a computer without one answers at once.
  std::optional<CredentialFailure> open(SecretService*& out) {
    // The lock covers the whole method, including the connection wait of up to CALL_LIMIT, so
    // simultaneous first calls connect once. tried_ is set before the attempt, so a timed-out
    // connection is never retried.
    std::lock_guard lock(mutex_);
    if (!tried_) {
      tried_ = true;
      CallDeadline deadline;
      GError* error = nullptr;
      service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error);
      if (error != nullptr) {
        // A service handed back together with an error is dropped, so a null service_ stays the
        // only sign of failure tested below.
        if (service_ != nullptr) g_object_unref(service_);
        service_ = nullptr;
        open_failure_ = take_failure(error);
      } else if (service_ == nullptr) {
        open_failure_ = CredentialFailure{"no Secret Service"};
      }
    }
    if (service_ == nullptr) return open_failure_;
    out = service_;
    return std::nullopt;
  }

  std::mutex mutex_;
  bool tried_ = false;
  SecretService* service_ = nullptr;
  CredentialFailure open_failure_;
};

}  // namespace

// One store for the process, made on the first call, so the once-only connection in open holds for
// every caller.
std::shared_ptr<CredentialStore> system_credential_store() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace tarnix
