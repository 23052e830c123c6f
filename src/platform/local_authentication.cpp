/*
 * Answers requests for proof of presence through whichever authenticator is current: the
 * process-wide password one, or an override installed for a scope. A password prompt passes from
 * the caller to the installed dialog, then to a detached thread that runs the check and calls the
 * reply. The scripted authenticator instead answers from threads it keeps and joins, or holds
 * replies until told how to end them. Both guard their state with a mutex, which they release
 * before a dialog or reply runs.
 */
#include "platform/local_authentication.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "platform/owner_password.h"

namespace quillmar::platform {
namespace {

// Null means the system authenticator.
std::atomic<LocalAuthenticator*> g_current{nullptr};

OwnerPasswordAuthenticator& system_owner_authenticator() {
  static OwnerPasswordAuthenticator authenticator(check_owner_password);
  return authenticator;
}

}  // namespace

OwnerPasswordAuthenticator::OwnerPasswordAuthenticator(Check check) : check_(std::move(check)) {}

// Returns a shared copy, so a caller can run the dialog without the lock, and it stays alive if
// another thread clears it meanwhile.
std::shared_ptr<const OwnerPasswordDialog> OwnerPasswordAuthenticator::dialog() const {
  std::lock_guard lock(mutex_);
  return dialog_;
}

void OwnerPasswordAuthenticator::set_dialog(OwnerPasswordDialog dialog) {
  // An empty function is stored as a null pointer, so a non-null dialog can be called without a
  // second test.
  auto shared = dialog ? std::make_shared<const OwnerPasswordDialog>(std::move(dialog)) : nullptr;
  std::lock_guard lock(mutex_);
  dialog_ = std::move(shared);
}

PolicyCheck OwnerPasswordAuthenticator::check_policy(std::int64_t policy) {
  if (policy == kPolicyDeviceOwner && dialog() != nullptr) return {true, std::nullopt};
  return {false, kBiometryNotAvailable};
}

void OwnerPasswordAuthenticator::evaluate_policy(std::int64_t policy, const std::string& reason,
                                                 AuthenticationReply reply) {
  // Read once and kept: the dialog may have been cleared since check_policy said yes, and the test
  // and the call below must see the same one.
  const auto shown = dialog();
  if (policy != kPolicyDeviceOwner || shown == nullptr) {
    reply(false, kBiometryNotAvailable);
    return;
  }
  (*shown)(reason, [check = check_,
                    reply = std::move(reply)](std::optional<SecretString> password) mutable {
    if (!password) {
      reply(false, -2);
      return;
    }
    if (password->empty()) {
      reply(false, -1);
      return;
    }
    // Off the dialog's thread: a module may hold a refusal for seconds.
    try {
      // The thread owns its check, reply and password, so it needs nothing from the authenticator
      // or the dialog's callback once started.
      std::thread([check = std::move(check), reply = std::move(reply),
                   password = std::move(*password)]() mutable {
        const std::optional<std::int64_t> refused = check(password);
        // Wiped before the reply runs, so the password does not linger while the caller's code
        // executes.
        password.clear();
        if (refused) {
          reply(false, *refused);
        } else {
          reply(true, std::nullopt);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the reply went with the lambda, so the prompt ends
      // without an outcome.
    }
  });
}

LocalAuthenticator& system_local_authenticator() { return system_owner_authenticator(); }

void set_owner_password_dialog(OwnerPasswordDialog dialog) {
  system_owner_authenticator().set_dialog(std::move(dialog));
}

LocalAuthenticator& current_local_authenticator() {
  LocalAuthenticator* authenticator = g_current.load(std::memory_order_acquire);
  return authenticator != nullptr ? *authenticator : system_local_authenticator();
}

ScopedLocalAuthenticator::ScopedLocalAuthenticator(LocalAuthenticator& authenticator)
    : previous_(g_current.exchange(&authenticator, std::memory_order_acq_rel)) {}

ScopedLocalAuthenticator::~ScopedLocalAuthenticator() {
  // Restores whatever this scope replaced: with B nested in A, ending B brings back A, and ending
  // A brings back what was there before it.
  g_current.store(previous_, std::memory_order_release);
}

FakeLocalAuthenticator::~FakeLocalAuthenticator() {
  std::vector<std::thread> threads;
  std::vector<AuthenticationReply> held;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    held.swap(held_);
  }
  // Joined without the lock, since a reply still running may call a method here that takes it.
  // Replies still held are dropped uncalled when this function returns.
  for (auto& thread : threads) thread.join();
}

PolicyCheck FakeLocalAuthenticator::check_policy(std::int64_t) {
  std::lock_guard lock(mutex_);
  ++checks_;
  return check_;
}

void FakeLocalAuthenticator::evaluate_policy(std::int64_t policy, const std::string& reason,
                                             AuthenticationReply reply) {
  std::optional<Prompt> prompt;
  {
    std::lock_guard lock(mutex_);
    ++prompts_;
    last_policy_ = policy;
    last_reason_ = reason;
    if (!prompts_in_turn_.empty()) {
      prompt = prompts_in_turn_.front();
      // The last entry stays in place: with two entries A and B, successive prompts get A, B, B.
      if (prompts_in_turn_.size() > 1) prompts_in_turn_.erase(prompts_in_turn_.begin());
    }
    if (!prompt) {
      held_.push_back(std::move(reply));
      held_changed_.notify_all();
      return;
    }
  }
  // Called after the block above has released the mutex, because answer() locks it again.
  answer(std::move(reply), *prompt);
}

void FakeLocalAuthenticator::answer(AuthenticationReply reply, Prompt prompt) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([reply = std::move(reply), prompt]() mutable {
    if (prompt.call) reply(prompt.success, prompt.error_code);
    // Dropping the last copy here, on the framework's thread, is what ends
    // a wait that never got an outcome.
    reply = nullptr;
  });
}

void FakeLocalAuthenticator::set_policy_check(PolicyCheck check) {
  std::lock_guard lock(mutex_);
  check_ = check;
}

void FakeLocalAuthenticator::set_prompt(Prompt prompt) { set_prompts({prompt}); }

// An empty list makes later prompts held again; those already held are unaffected.
void FakeLocalAuthenticator::set_prompts(std::vector<Prompt> prompts) {
  std::lock_guard lock(mutex_);
  prompts_in_turn_ = std::move(prompts);
}

void FakeLocalAuthenticator::wait_for_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Finished prompts keep their slot, so this counts every prompt held so far, not those still
  // waiting.
  held_changed_.wait(lock, [&] { return held_.size() >= count; });
}

void FakeLocalAuthenticator::finish(std::size_t index, Prompt prompt) {
  AuthenticationReply reply;
  {
    std::lock_guard lock(mutex_);
    if (index >= held_.size()) return;
    // Leaves an empty reply behind rather than erasing it, so later indexes do not shift and
    // finishing the same prompt twice does nothing.
    reply = std::exchange(held_[index], nullptr);
  }
  if (reply) answer(std::move(reply), prompt);
}

std::size_t FakeLocalAuthenticator::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::size_t FakeLocalAuthenticator::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

std::int64_t FakeLocalAuthenticator::last_policy() const {
  std::lock_guard lock(mutex_);
  return last_policy_;
}

std::string FakeLocalAuthenticator::last_reason() const {
  std::lock_guard lock(mutex_);
  return last_reason_;
}

}  // namespace quillmar::platform
