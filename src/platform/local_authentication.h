// Proof of presence at this computer (the owner prompt), and the
// authenticator the program currently uses. Codes are the framework's
// signed error numbers (-1 .. -13); what they mean is the caller's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/secret.h"

namespace quillmar::platform {

// Policy values.
inline constexpr std::int64_t kPolicyBiometrics = 1;
inline constexpr std::int64_t kPolicyDeviceOwner = 2;

// The code Linux answers with: no usable biometric sensor.
inline constexpr std::int64_t kBiometryNotAvailable = -6;

// Whether a policy can be evaluated now; when not, the error's code, or
// nothing when the platform gave no error object.
struct PolicyCheck {
  bool can_evaluate = false;
  std::optional<std::int64_t> error_code;
};

// The prompt's outcome, called at most once on any thread. When every copy is
// dropped uncalled, the prompt ended without an outcome.
using AuthenticationReply =
    std::function<void(bool success, std::optional<std::int64_t> error_code)>;

class LocalAuthenticator {
 public:
  virtual ~LocalAuthenticator() = default;
  virtual PolicyCheck check_policy(std::int64_t policy) = 0;
  // Shows the prompt with `reason`; returns at once, the outcome goes to `reply`.
  virtual void evaluate_policy(std::int64_t policy, const std::string& reason,
                               AuthenticationReply reply) = 0;
};

// The typed login password, or nothing when the user cancelled or closed
// the dialog.
using OwnerPasswordDone = std::function<void(std::optional<SecretString> password)>;
// The desktop shell's login-password dialog: shows `reason` over the main
// window, returns at once and calls `done` at most once, on any thread, never
// with an empty password. Dropping `done` uncalled (the loop ended) ends the
// prompt without an outcome.
using OwnerPasswordDialog = std::function<void(const std::string& reason, OwnerPasswordDone done)>;

// The owner prompt of policy 2 on Linux: the shell's dialog for the login
// password, then `check` (platform/owner_password.h) on a thread of its own,
// since PAM may block. Without a dialog (no display) and for policy 1 (no
// fingerprint sensor): -6. Cancel or close: -2. Success only when `check`
// answers nothing.
class OwnerPasswordAuthenticator final : public LocalAuthenticator {
 public:
  // Nothing: confirmed; else the error code of the refusal.
  using Check = std::function<std::optional<std::int64_t>(const SecretString& password)>;

  explicit OwnerPasswordAuthenticator(Check check);

  PolicyCheck check_policy(std::int64_t policy) override;
  void evaluate_policy(std::int64_t policy, const std::string& reason,
                       AuthenticationReply reply) override;

  // Any thread; null while no display is open.
  void set_dialog(OwnerPasswordDialog dialog);

 private:
  std::shared_ptr<const OwnerPasswordDialog> dialog() const;

  const Check check_;
  mutable std::mutex mutex_;
  std::shared_ptr<const OwnerPasswordDialog> dialog_;
};

// The owner prompt above with the PAM check.
LocalAuthenticator& system_local_authenticator();

// The desktop shell sets its dialog while its loop runs and clears it
// (nullptr) when the loop ends. Any thread.
void set_owner_password_dialog(OwnerPasswordDialog dialog);

// The system authenticator unless a ScopedLocalAuthenticator is alive.
LocalAuthenticator& current_local_authenticator();

// Makes `authenticator` current until destroyed, then restores the previous
// one. Nest in stack order; `authenticator` must outlive the override.
class ScopedLocalAuthenticator {
 public:
  explicit ScopedLocalAuthenticator(LocalAuthenticator& authenticator);
  ~ScopedLocalAuthenticator();
  ScopedLocalAuthenticator(const ScopedLocalAuthenticator&) = delete;
  ScopedLocalAuthenticator& operator=(const ScopedLocalAuthenticator&) = delete;

 private:
  LocalAuthenticator* previous_;
};

// A scripted authenticator for tests; safe to share between threads.
class FakeLocalAuthenticator final : public LocalAuthenticator {
 public:
  // What a prompt does: call the reply (from a thread of its own, as the
  // framework does) or drop it uncalled.
  struct Prompt {
    bool call = true;
    bool success = true;
    std::optional<std::int64_t> error_code;
  };

  // Joins the reply threads.
  ~FakeLocalAuthenticator() override;

  PolicyCheck check_policy(std::int64_t policy) override;
  void evaluate_policy(std::int64_t policy, const std::string& reason,
                       AuthenticationReply reply) override;

  void set_policy_check(PolicyCheck check);
  // Every later prompt ends this way at once. Without one, prompts are held
  // until finish() or drop().
  void set_prompt(Prompt prompt);
  // The later prompts end these ways in turn, the last one repeating.
  void set_prompts(std::vector<Prompt> prompts);

  // Blocks until `count` prompts have been held.
  void wait_for_held(std::size_t count);
  // Ends the held prompt number `index` (from 0, in arrival order).
  void finish(std::size_t index, Prompt prompt);

  std::size_t checks() const;
  std::size_t prompts() const;
  // Policy and reason of the last prompt shown.
  std::int64_t last_policy() const;
  std::string last_reason() const;

 private:
  void answer(AuthenticationReply reply, Prompt prompt);

  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  PolicyCheck check_{true, std::nullopt};
  std::vector<Prompt> prompts_in_turn_;
  std::vector<AuthenticationReply> held_;
  std::vector<std::thread> threads_;
  std::size_t checks_ = 0;
  std::size_t prompts_ = 0;
  std::int64_t last_policy_ = 0;
  std::string last_reason_;
};

}  // namespace quillmar::platform
