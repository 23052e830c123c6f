// The fingerprint confirmation of the person at this computer: whether it
// can be used now, and one blocking confirmation with a reason text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace quillmar {

// The prompt's reason for verify_biometric.
inline constexpr std::string_view kBiometricReason = "确认是你本人正在使用 Quillmar";

// The availability answer for the code of a failed policy check (nothing:
// the platform gave no error object).
std::string_view biometric_availability_answer(std::optional<std::int64_t> error_code);

// The failure code for a framework error code.
std::string_view touch_id_failure_code(std::int64_t error_code);

// The outcome of one prompt as the framework reports it; success wins over
// any error object.
Status local_authentication_reply(bool success, std::optional<std::int64_t> error_code);

// The biometric_availability command: always an answer, "available" or a
// state of the availability table, for the fingerprint-only policy.
std::string_view biometric_availability();

// Blocks until the current authenticator has an outcome, without a time-out.
// "touch_id_reason_invalid" for a blank reason (no prompt), a failure code
// of the table, or "touch_id_failed" when the prompt ends without an outcome.
Status evaluate_local_authentication(std::string_view reason, std::int64_t policy);

// The body of the verify_biometric command; it blocks, so the dispatcher
// runs it on its pool for blocking work.
Status verify_biometric();

}  // namespace quillmar
