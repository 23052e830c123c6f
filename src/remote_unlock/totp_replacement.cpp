#include "remote_unlock/totp_replacement.h"

#include <utility>

#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "remote_unlock/input_rules.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

constexpr std::string_view kTotpReplacePath = "/v1/vaults/totp/replace";

// The five members in ascending key order, each trimmed.
std::string totp_replace_body(const RemoteUnlockSettings& remote, const TotpReplaceInput& input) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"account_id", remote.account_id},
      {"current_totp_code", input.current_totp_code.view()},
      {"new_totp_code", input.new_totp_code.view()},
      {"new_totp_secret", input.new_totp_secret.view()},
      {"vault_id", remote.vault_id},
  };
  std::string body = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) body += ',';
    first = false;
    json::write_key(body, key);
    json::write_string(body, trim_white_space(value));
  }
  body += '}';
  return body;
}

// After the service took the new secret: hosted sync bound to it, or left
// waiting for the binding.
void rebind_hosted_sync(VaultData& data, std::string_view secret, std::string_view code) {
  const std::string account_id = data.remote_unlock.account_id;
  const std::string vault_id = data.remote_unlock.vault_id;
  if (bind_hosted_server_sync(data, account_id, vault_id, secret, code)) return;
  ServerSyncSettings& sync = data.server_sync;
  sync.enabled = true;
  if (auto url = normalize_remote_server_url(hosted_sync_endpoint())) sync.server_url = *url;
  sync.account_id = account_id;
  sync.vault_id = vault_id;
  sync.status = std::string(sync_status::kTotpBindRequired);
}

Status totp_replace_steps(VaultState& state, const TotpReplaceInput& input, std::string& answer) {
  const auto refused = [] { return fail(std::string(kTotpReplaceFailed)); };
  auto slot = state.session.lock();
  if (!slot) return refused();
  auto session = visible_session(**slot);
  if (!session) return refused();
  VaultData& data = (*session)->data;
  RemoteUnlockSettings& remote = data.remote_unlock;
  if (!remote.enabled) return refused();
  if (!validate_remote_unlock_create_input(remote.account_id, input.new_totp_secret.view(),
                                           input.new_totp_code.view()) ||
      !is_authenticator_code(input.current_totp_code.view())) {
    return refused();
  }
  auto api = remote_api_base_url(remote_unlock_service_base());
  if (!api || !platform::http_client_available()) return refused();
  RemoteServiceCall call(kRemoteUnlockTimeout);
  const RemoteAnswer replaced =
      call.answer(call.post(*api, kTotpReplacePath, totp_replace_body(remote, input)));
  if (!replaced.success()) return refused();

  remote.status = "totp_replaced";
  remote.bound_at = now_rfc3339();
  remote.last_verified_at.clear();
  rebind_hosted_sync(data, trim_white_space(input.new_totp_secret.view()),
                     trim_white_space(input.new_totp_code.view()));
  // The service already holds the new secret: a failed save must not read
  // as a replacement that did not happen.
  if (!save_session(**session)) return fail(std::string(kTotpReplacedNotSaved));
  return write_vault_data(**slot, answer);
}

}  // namespace

Status replace_remote_unlock_totp(VaultState& state, TotpReplaceInput input, std::string& answer) {
  Status done = totp_replace_steps(state, input, answer);
  input.current_totp_code.clear();
  input.new_totp_secret.clear();
  input.new_totp_code.clear();
  if (!done) wipe(answer);
  return done;
}

}  // namespace quillmar
