#include "remote_unlock/totp_replacement.h"

#include <optional>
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
#include "storage/vault_guard.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

constexpr std::string_view kTotpReplacePath = "/v1/vaults/totp/replace";

// The five members in ascending key order, each trimmed.
std::string totp_replace_body(std::string_view account_id, std::string_view vault_id,
                              const TotpReplaceInput& input) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"account_id", account_id},
      {"current_totp_code", input.current_totp_code.view()},
      {"new_totp_code", input.new_totp_code.view()},
      {"new_totp_secret", input.new_totp_secret.view()},
      {"vault_id", vault_id},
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

// The open vault as the replacement found it, under the session lock.
struct ReplaceStart {
  // The same vault, visible, and no lock since the replacement was sent.
  std::optional<VaultGuard> guard;
  std::string account_id;
  std::string vault_id;
};

Status take_replace_start(VaultState& state, const TotpReplaceInput& input, ReplaceStart& start) {
  const auto refused = [] { return fail(std::string(kTotpReplaceFailed)); };
  auto slot = state.session.lock();
  if (!slot) return refused();
  auto session = visible_session(**slot);
  if (!session) return refused();
  const VaultData& data = (*session)->data;
  const RemoteUnlockSettings& remote = data.remote_unlock;
  if (!remote.enabled) return refused();
  if (!validate_remote_unlock_create_input(remote.account_id, input.new_totp_secret.view(),
                                           input.new_totp_code.view()) ||
      !is_authenticator_code(input.current_totp_code.view())) {
    return refused();
  }
  auto guard = VaultGuard::read(
      state, **session, {.changed = kTotpReplacedNotSaved, .locked = kTotpReplacedNotSaved});
  if (!guard) return refused();
  start.guard.emplace(std::move(*guard));
  start.account_id = remote.account_id;
  start.vault_id = remote.vault_id;
  return {};
}

// After the service took the new secret: hosted sync bound to it (`bound`
// from request_hosted_binding), or left waiting for the binding.
void record_replacement(VaultData& data, bool is_bound, WipingSyncSettings& bound) {
  RemoteUnlockSettings& remote = data.remote_unlock;
  remote.status = "totp_replaced";
  remote.bound_at = now_rfc3339();
  remote.last_verified_at.clear();
  if (is_bound) {
    install_hosted_binding(data, bound);
    return;
  }
  ServerSyncSettings& sync = data.server_sync;
  sync.enabled = true;
  if (auto url = normalize_remote_server_url(hosted_sync_endpoint())) sync.server_url = *url;
  sync.account_id = remote.account_id;
  sync.vault_id = remote.vault_id;
  sync.status = std::string(sync_status::kTotpBindRequired);
}

Status totp_replace_steps(VaultState& state, const TotpReplaceInput& input, std::string& answer) {
  ReplaceStart start;
  if (auto s = take_replace_start(state, input, start); !s) return s;

  // The service is asked without the session: records can be read, saved
  // and locked meanwhile.
  auto api = remote_api_base_url(remote_unlock_service_base());
  if (!api || !platform::http_client_available()) return fail(std::string(kTotpReplaceFailed));
  RemoteServiceCall call(kRemoteUnlockTimeout);
  const RemoteAnswer replaced = call.answer(call.post(
      *api, kTotpReplacePath, totp_replace_body(start.account_id, start.vault_id, input)));
  if (!replaced.success()) return fail(std::string(kTotpReplaceFailed));
  WipingSyncSettings bound;
  const bool is_bound = static_cast<bool>(request_hosted_binding(
      start.account_id, start.vault_id, trim_white_space(input.new_totp_secret.view()),
      trim_white_space(input.new_totp_code.view()), bound));

  // The service already holds the new secret: a vault locked or replaced
  // meanwhile, or a failed save, must not read as a replacement that did
  // not happen.
  const auto not_saved = [] { return fail(std::string(kTotpReplacedNotSaved)); };
  auto slot = state.session.lock();
  if (!slot) return not_saved();
  auto session = start.guard->again(**slot);
  if (!session) return not_saved();
  VaultData& data = (*session)->data;
  if (!data.remote_unlock.enabled || data.remote_unlock.vault_id != start.vault_id) {
    return not_saved();
  }
  record_replacement(data, is_bound, bound);
  if (!save_session(**session)) return not_saved();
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
