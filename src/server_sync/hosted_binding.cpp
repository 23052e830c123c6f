/*
 * Binds an authenticator to a hosted vault and starts that vault's first backup. The settings are
 * assembled apart from the document, sent to the service for a token pair, and moved into the
 * document only once both tokens are there. Request and installation are separate steps so that a
 * caller can release the session between them. The first backup is marked as owed before its
 * upload is tried, and a failed upload is recorded for the retry instead of being reported.
 */
#include "server_sync/hosted_binding.h"

#include <string>
#include <utility>

#include "common/json/writer.h"
#include "common/secret.h"
#include "common/text.h"
#include "server_sync/remote_backups.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"

namespace quillmar {
namespace {

constexpr std::uint32_t kDefaultRemoteKeepLatest = 30;

// {"totp_code","totp_secret_base64"}, keys in byte order; the caller wipes it.
std::string binding_body(std::string_view secret, std::string_view code) {
  // Both values are trimmed and escaped, so a code typed as " 123456 " goes out as "123456".
  std::string body = "{\"totp_code\":";
  json::write_string(body, trim_white_space(code));
  body += ",\"totp_secret_base64\":";
  json::write_string(body, trim_white_space(secret));
  body.push_back('}');
  return body;
}

// The document's sync settings replaced whole; the tokens it held are zeroed.
void replace_bound_settings(VaultData& data, ServerSyncSettings settings) {
  // Wiping comes before the move because assigning over a string frees or reuses its buffer
  // without zeroing it.
  wipe(data.server_sync.sync_token);
  wipe(data.server_sync.backup_upload_token);
  wipe(data.server_sync.device_sync_token);
  data.server_sync = std::move(settings);
}

}  // namespace

Result<ServerSyncCredentialEnvelope> bind_server_sync_authenticator(
    const ServerSyncSettings& settings, std::string_view secret, std::string_view code) {
  auto url = server_sync_url(settings, "totp");
  if (!url) return Err{std::move(url).error()};
  // Its own request: the sync token is the only header, the code travels in
  // the body with the secret.
  PreparedSyncRequest request;
  request.http.method = platform::HttpMethod::kPost;
  request.http.url = std::move(*url);
  request.http.timeout = sync_request_timeout();
  request.http.max_answer_bytes = kMaxSyncAnswerBytes;
  request.http.sensitive_headers.emplace_back("x-sync-token",
                                              SecretString(trim_white_space(settings.sync_token)));
  std::string body = binding_body(secret, code);
  auto response = send_sync_request(request, body);
  // Wiped before the outcome is looked at, so the failure returns below leave no secret in this
  // buffer.
  wipe(body);
  if (!response) {
    return fail(
        sync_send_failure(response.error(), kTotpBindFailed, kServerSyncCredentialResponseInvalid));
  }
  // Any status outside 200 to 299 gives the same message, and the service's own explanation is
  // dropped unread.
  if (response->status < 200 || response->status > 299) {
    wipe(response->body);
    return fail(std::string(kTotpBindRefused));
  }
  auto pair = ServerSyncCredentialEnvelope::from_json_bytes(response->body);
  wipe(response->body);
  // Half a pair counts as no pair: the caller marks the authenticator as bound on success, which
  // needs both tokens.
  if (!pair || is_blank(pair->backup_upload_token) || is_blank(pair->device_sync_token)) {
    return fail(std::string(kServerSyncCredentialResponseInvalid));
  }
  return pair;
}

Status request_hosted_binding(std::string_view account_id, std::string_view vault_id,
                              std::string_view secret, std::string_view code,
                              WipingSyncSettings& out) {
  auto url = normalize_remote_server_url(hosted_sync_endpoint());
  if (!url) return Err{std::move(url).error()};
  // Filled in place, so after an error `out` holds settings without the new tokens and must not be
  // installed.
  ServerSyncSettings& settings = out.value;
  settings.server_url = std::move(*url);
  // The built-in token, whatever was configured: the hosted account is
  // reached as every vault set up this way is.
  settings.sync_token = effective_sync_token({});
  settings.account_id = std::string(trim_white_space(account_id));
  settings.vault_id = std::string(trim_white_space(vault_id));
  settings.status = std::string(sync_status::kConfigured);
  settings.enabled = true;
  settings.automatic = false;
  // Stays false until the service has answered with a pair; only then is it set below.
  settings.totp_bound = false;
  // Reads the address, ids and sync token from `settings`, so those must be filled in before this
  // call.
  auto pair = bind_server_sync_authenticator(settings, secret, code);
  if (!pair) return Err{std::move(pair).error()};
  settings.backup_upload_token = std::move(pair->backup_upload_token);
  settings.device_sync_token = std::move(pair->device_sync_token);
  settings.totp_bound = true;
  return {};
}

void install_hosted_binding(VaultData& data, WipingSyncSettings& bound) {
  const ServerSyncSettings& current = data.server_sync;
  ServerSyncSettings settings = std::move(bound.value);
  // Progress is taken from the document at installation, not at the request, so an exchange
  // recorded while the request ran is kept. The status is not carried over and becomes the
  // configured one.
  settings.remote_version = current.remote_version;
  settings.remote_hash = current.remote_hash;
  settings.last_sync_at = current.last_sync_at;
  settings.last_sync_hash = current.last_sync_hash;
  replace_bound_settings(data, std::move(settings));
}

Status bind_hosted_server_sync(VaultData& data, std::string_view account_id,
                               std::string_view vault_id, std::string_view secret,
                               std::string_view code) {
  WipingSyncSettings bound;
  if (auto s = request_hosted_binding(account_id, vault_id, secret, code, bound); !s) return s;
  install_hosted_binding(data, bound);
  return {};
}

void enable_default_remote_backup(VaultData& data) {
  BackupAutomationTarget& remote = data.backup_settings.remote;
  remote.enabled = true;
  remote.automatic = true;
  remote.trigger = "on_change";
  remote.interval_minutes = 60;
  // Zero means no count was chosen and becomes 30, while a count of 5 stays 5. The trigger and
  // interval above are overwritten whatever they were.
  if (remote.keep_latest == 0) remote.keep_latest = kDefaultRemoteKeepLatest;
}

namespace {

void prepare_initial_backup(VaultData& data) {
  enable_default_remote_backup(data);
  data.backup_settings.remote.pending = true;
}

// The first upload failed: the backup stays owed for the retry.
void owe_initial_backup(UnlockedVault& session) {
  VaultData& data = session.data;
  data.backup_settings.remote.pending = true;
  data.server_sync.status = std::string(sync_status::kInitialBackupPending);
  // The set-up that called this succeeds either way: the retry uploads later.
  if (!persist_session(session)) return;
  // Reached only after a successful save; these two members are set after it and are therefore not
  // part of what it wrote.
  if (data.apple_sync.enabled) {
    data.apple_sync.pending = true;
    data.apple_sync.status = "pending";
  }
}

}  // namespace

// Runs the upload on the session it is given, so the caller's lock is held for the whole network
// wait; the overload below avoids that.
void start_initial_remote_backup(UnlockedVault& session, std::string_view code) {
  prepare_initial_backup(session.data);
  auto uploaded = upload_remote_backup(session, code);
  // A frozen vault is not to be saved; the freeze has said all there is.
  if (uploaded || uploaded.error() == kSyncReadOnlyRefusal) return;
  owe_initial_backup(session);
}

void start_initial_remote_backup(VaultState& state, const VaultGuard& target,
                                 std::string_view code) {
  {
    // This scope ends before the upload so that the lock is free during it. If the lock cannot be
    // taken or another vault is open, nothing is changed or uploaded.
    auto slot = state.session.lock();
    if (!slot) return;
    auto open = target.same_vault(**slot);
    if (!open) return;
    prepare_initial_backup((*open)->data);
  }
  auto uploaded = server_sync_upload_backup(state, code);
  if (uploaded || uploaded.error() == kSyncReadOnlyRefusal) return;
  // The session is looked up afresh because it may have been locked or replaced during the upload;
  // the earlier pointer is no longer valid, and the debt must not land on another vault.
  auto slot = state.session.lock();
  if (!slot) return;
  auto open = target.same_vault(**slot);
  if (!open) return;
  owe_initial_backup(**open);
}

}  // namespace quillmar
