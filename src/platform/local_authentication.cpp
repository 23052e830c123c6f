#include "platform/local_authentication.h"

#include <atomic>
#include <utility>

namespace quillmar::platform {
namespace {

class NoSensorAuthenticator final : public LocalAuthenticator {
 public:
  PolicyCheck check_policy(std::int64_t) override { return {false, kBiometryNotAvailable}; }
  // Not reached through check_policy; answers the same if called anyway.
  void evaluate_policy(std::int64_t, const std::string&, AuthenticationReply reply) override {
    reply(false, kBiometryNotAvailable);
  }
};

// Null means the system authenticator.
std::atomic<LocalAuthenticator*> g_current{nullptr};

}  // namespace

LocalAuthenticator& system_local_authenticator() {
  static NoSensorAuthenticator authenticator;
  return authenticator;
}

LocalAuthenticator& current_local_authenticator() {
  LocalAuthenticator* authenticator = g_current.load(std::memory_order_acquire);
  return authenticator != nullptr ? *authenticator : system_local_authenticator();
}

ScopedLocalAuthenticator::ScopedLocalAuthenticator(LocalAuthenticator& authenticator)
    : previous_(g_current.exchange(&authenticator, std::memory_order_acq_rel)) {}

ScopedLocalAuthenticator::~ScopedLocalAuthenticator() {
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
    prompt = prompt_;
    if (!prompt) {
      held_.push_back(std::move(reply));
      held_changed_.notify_all();
      return;
    }
  }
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

void FakeLocalAuthenticator::set_prompt(Prompt prompt) {
  std::lock_guard lock(mutex_);
  prompt_ = prompt;
}

void FakeLocalAuthenticator::wait_for_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  held_changed_.wait(lock, [&] { return held_.size() >= count; });
}

void FakeLocalAuthenticator::finish(std::size_t index, Prompt prompt) {
  AuthenticationReply reply;
  {
    std::lock_guard lock(mutex_);
    if (index >= held_.size()) return;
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
