/*
 * Turns the platform's callback-style prompt into one blocking call that answers with a Status.
 * evaluate_local_authentication refuses a blank reason or a failed policy check before prompting,
 * then hands the authenticator a reply that owns a ReplySender and waits on the ReplyChannel both
 * sides share. The reply sends the outcome, and the sender's end closes the channel, so a reply
 * dropped uncalled still ends the wait. Two tables turn error codes into texts, one for
 * availability and one for failures.
 */
#include "unlock/biometric.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/text.h"
#include "platform/local_authentication.h"

namespace quillmar {
namespace {

constexpr std::string_view kTouchIdFailed = "touch_id_failed";

// One evaluation's one-slot channel. The sending side closes it when the
// framework lets go of the reply uncalled.
class ReplyChannel {
 public:
  // The first outcome wins: a second send, or one after close, is dropped.
  void send(Status outcome) {
    std::lock_guard lock(mutex_);
    if (outcome_ || closed_) return;
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // The outcome, or nothing when the channel closed without one.
  std::optional<Status> receive() {
    // An outcome sent before close still comes out, since closing leaves outcome_ alone. The move
    // leaves outcome_ engaged but emptied, so receive is good for one call per channel.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcome_.has_value() || closed_; });
    return std::move(outcome_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> outcome_;
  bool closed_ = false;
};

// Owned by the reply the framework holds; its end closes the channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ~ReplySender() { channel_->close(); }
  // A copy's end would close the shared channel while the other could still send.
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(Status outcome) { channel_->send(std::move(outcome)); }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

Status failure(std::string_view code) { return fail(std::string(code)); }

}  // namespace

std::string_view biometric_availability_answer(std::optional<std::int64_t> error_code) {
  // A missing code counts as 0, which matches no case and gives "unavailable".
  switch (error_code.value_or(0)) {
    case -13:
    case -12:
    case -6:
      return "device_not_present";
    case -8:
      return "locked_out";
    case -7:
      return "not_configured";
    default:
      return "unavailable";
  }
}

std::string_view touch_id_failure_code(std::int64_t error_code) {
  switch (error_code) {
    case -1:
      return "touch_id_authentication_failed";
    case -2:
    case -3:
    case -4:
    case -9:
      return "touch_id_canceled";
    case -6:
    case -12:
    case -13:
      return "touch_id_unavailable";
    case -7:
      return "touch_id_not_configured";
    case -8:
      return "touch_id_locked_out";
    default:
      return kTouchIdFailed;
  }
}

Status local_authentication_reply(bool success, std::optional<std::int64_t> error_code) {
  if (success) return {};
  if (!error_code) return failure(kTouchIdFailed);
  return failure(touch_id_failure_code(*error_code));
}

std::string_view biometric_availability() {
  const auto check =
      platform::current_local_authenticator().check_policy(platform::kPolicyBiometrics);
  if (check.can_evaluate) return "available";
  return biometric_availability_answer(check.error_code);
}

Status evaluate_local_authentication(std::string_view reason, std::int64_t policy) {
  if (is_blank(reason)) return failure("touch_id_reason_invalid");
  auto& authenticator = platform::current_local_authenticator();
  const auto check = authenticator.check_policy(policy);
  if (!check.can_evaluate) return failure(touch_id_failure_code(check.error_code.value_or(0)));

  auto channel = std::make_shared<ReplyChannel>();
  auto sender = std::make_shared<ReplySender>(channel);
  // The sender is moved into the reply: a reference kept here would hold the channel open, and a
  // reply dropped uncalled would leave receive waiting for good.
  authenticator.evaluate_policy(
      policy, std::string(reason),
      [sender = std::move(sender)](bool success, std::optional<std::int64_t> error_code) {
        sender->send(local_authentication_reply(success, error_code));
      });
  auto outcome = channel->receive();
  if (!outcome) return failure(kTouchIdFailed);
  return std::move(*outcome);
}

Status verify_biometric() {
  return evaluate_local_authentication(kBiometricReason, platform::kPolicyBiometrics);
}

}  // namespace quillmar
