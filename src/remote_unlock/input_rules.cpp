/*
 * Checks remote-unlock input before it is used and reduces error texts to the ones the page shows.
 * The validators return the first rule broken and hand back no cleaned values, so callers still
 * hold the text as given. The classifiers compare whole error codes except for a few fragment
 * searches, and the master-password one falls through to the creation table when no fragment
 * matches.
 */
#include "remote_unlock/input_rules.h"

#include <optional>
#include <utility>

#include "common/text.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/base64.h"
#include "storage/session.h"

namespace quillmar {
namespace {

// Standard base64 (padded, strict) decoded into a wiping buffer; the plain
// vector the decoder hands back is zeroed before it goes.
std::optional<SecretBytes> decode_input_rule_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  SecretBytes bytes(decoded->begin(), decoded->end());
  // The whole capacity is cleared, not just the size, so spare room in the vector's buffer is
  // covered too.
  secure_zero(decoded->data(), decoded->capacity());
  return bytes;
}

}  // namespace

Status validate_remote_unlock_create_input(std::string_view account_id,
                                           std::string_view totp_secret,
                                           std::string_view totp_code) {
  const std::string_view secret = trim_white_space(totp_secret);
  if (is_blank(account_id) || secret.empty() || !is_authenticator_code(totp_code)) {
    return fail(std::string(kRemoteCreateInputInvalid));
  }
  auto decoded = decode_input_rule_base64(secret);
  // Counts decoded bytes, not characters: 20 base64 characters give at most 15 bytes and are
  // refused, 24 characters ending in "==" give 16 and pass.
  if (!decoded || decoded->size() < 16) return fail(std::string(kRemoteTotpSecretInvalid));
  return {};
}

Status validate_remote_unlock_release_input(std::string_view server_url,
                                            std::string_view account_id, std::string_view vault_id,
                                            std::string_view totp_code) {
  // Only the verdict is used; the normalized address is dropped.
  if (auto url = normalize_remote_server_url(server_url); !url) {
    return Err{std::move(url).error()};
  }
  if (is_blank(account_id) || is_blank(vault_id) || !is_authenticator_code(totp_code)) {
    return fail(std::string(kRemoteReleaseInputInvalid));
  }
  return {};
}

Result<SecretBytes> decode_server_key_share(std::string_view text) {
  auto share = decode_input_rule_base64(text);
  // 32 bytes are 44 base64 characters with one "=" at the end; a longer share is refused, not cut.
  if (!share || share->size() != 32) return fail(std::string(kServerKeyShareInvalid));
  return std::move(*share);
}

std::string classify_remote_unlock_error(std::string_view error) {
  static constexpr std::string_view kKept[] = {
      "remote_unlock_unavailable",           "remote_restore_auth_failed",
      "remote_restore_rate_limited",         "remote_unlock_release_invalid",
      "remote_unlock_release_rejected",      "remote_unlock_challenge_unavailable",
      "remote_unlock_release_input_invalid", "remote_restore_device_not_authorized",
  };
  for (const std::string_view kept : kKept) {
    if (error == kept) return std::string(error);
  }
  // An unlock overtaken by a lock: the vault stays locked.
  if (error == kVaultNotUnlocked) return std::string(error);
  // A challenge or key that cannot be used for signing shows the same as a device the service does
  // not know.
  if (error == "remote_unlock_challenge_invalid" || error == "remote_unlock_device_key_invalid") {
    return "remote_restore_device_not_authorized";
  }
  // The rollback refusal reaches the user as it is.
  if (error.find("保险箱版本回滚") != std::string_view::npos) return std::string(error);
  // Whatever matched nothing above ends here: "server_key_share_invalid", for instance, is neither
  // kept nor mapped and shows as this general text.
  return std::string(kRemoteUnlockFailedText);
}

std::string classify_master_password_policy_error(std::string_view error) {
  // The rules of length, surrounding spaces and weak fragments show one
  // message on the page; the other rules' sentences are shown as they are.
  for (const std::string_view fragment : {"12", "弱密码", "常见", "空格"}) {
    if (error.find(fragment) != std::string_view::npos) return "master_password_weak";
  }
  return classify_remote_vault_create_error(error);
}

std::string classify_remote_vault_create_error(std::string_view error) {
  static constexpr std::pair<std::string_view, std::string_view> kMapped[] = {
      {"remote_unlock_unavailable", "remote_service_unavailable"},
      {"remote_vault_name_occupied", "remote_vault_name_occupied"},
      {"remote_unlock_init_totp_failed", "remote_totp_invalid"},
      {"remote_unlock_init_already_sealed", "remote_vault_name_occupied"},
  };
  for (const auto& [from, to] : kMapped) {
    // For example, "remote_unlock_init_already_sealed" becomes "remote_vault_name_occupied"; an
    // error not in the table passes through unchanged.
    if (error == from) return std::string(to);
  }
  return std::string(error);
}

}  // namespace quillmar
