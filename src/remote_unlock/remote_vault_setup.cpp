#include "remote_unlock/remote_vault_setup.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "remote_unlock/device_bootstrap.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/input_rules.h"
#include "remote_unlock/key_share_release.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/app_dirs.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/master_password.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/v1_migration.h"
#include "storage/vault_guard.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

constexpr std::string_view kInitPath = "/v1/vaults/init";
// Every failure of the file steps reads the same to the user.
constexpr std::string_view kSetupFileFailed = "密码错误或保险箱损坏";
constexpr std::uint32_t kFirstShareVersion = 1;

// A fresh 32-byte server key share and its standard base64 text; both are
// zeroed as soon as the file is sealed, and when the run ends.
struct FreshKeyShare {
  SecretBytes bytes = SecretBytes(32);
  SecretString text;

  FreshKeyShare() {
    random_bytes(bytes);
    std::string encoded = base64_encode(bytes);
    text = SecretString(encoded);
    wipe(encoded);
  }
  void wipe_now() {
    secure_zero(bytes.data(), bytes.size());
    text.clear();
  }
  std::span<const unsigned char> span() const { return bytes; }
};

void write_init_text(std::string& out, std::string_view key, std::string_view value) {
  json::write_key(out, key);
  json::write_string(out, value);
}

// The init body: keys in the service's order, the device nested.
std::string remote_init_body(std::string_view account_id, std::string_view vault_id,
                             std::string_view share, std::string_view secret, std::string_view code,
                             const LocalDeviceCredential& credential) {
  std::string body = "{";
  write_init_text(body, "account_id", account_id);
  body += ',';
  write_init_text(body, "vault_id", vault_id);
  body += ',';
  write_init_text(body, "server_key_share", share);
  body += ',';
  write_init_text(body, "totp_secret", secret);
  body += ',';
  write_init_text(body, "totp_code", code);
  body += ',';
  write_remote_unlock_device_identity(
      body, "device",
      RemoteUnlockDeviceIdentity{credential.device_id, credential.device_name,
                                 credential.device_public_key});
  body += '}';
  return body;
}

// The document's remote-unlock record, replaced whole.
void set_sealed_remote_unlock(VaultData& data, std::string_view server_url,
                              std::string_view account_id, std::string_view vault_id,
                              const LocalDeviceCredential& credential) {
  RemoteUnlockSettings settings;
  settings.enabled = true;
  settings.server_url = std::string(server_url);
  settings.account_id = std::string(account_id);
  settings.vault_id = std::string(vault_id);
  settings.device_binding_required = true;
  settings.device_id = credential.device_id;
  settings.device_name = credential.device_name;
  settings.device_public_key = credential.device_public_key;
  settings.server_share_version = kFirstShareVersion;
  settings.status = "sealed";
  settings.bound_at = now_rfc3339();
  settings.last_verified_at.clear();
  data.remote_unlock = std::move(settings);
}

// The hosted sync service could not be bound: the settings name it, and the
// binding is asked for again later.
Status mark_hosted_binding_required(VaultData& data, std::string_view account_id,
                                    std::string_view vault_id) {
  auto url = normalize_remote_server_url(hosted_sync_endpoint());
  if (!url) return Err{std::move(url).error()};
  ServerSyncSettings& sync = data.server_sync;
  sync.enabled = true;
  sync.server_url = std::move(*url);
  sync.account_id = std::string(account_id);
  sync.vault_id = std::string(vault_id);
  sync.status = std::string(sync_status::kTotpBindRequired);
  // The first hosted backup is owed until the binding is made.
  data.backup_settings.remote.pending = true;
  return {};
}

void replace_sync_token(std::string& token, std::string value) {
  wipe(token);
  token = std::move(value);
}

// Hosted sync for a new vault just registered: bound to the authenticator
// and this device bootstrapped; a binding refused leaves the settings
// waiting for it. `code` is the code as the user typed it.
Status bind_new_remote_vault(VaultData& data, std::string_view account_id,
                             std::string_view vault_id, std::string_view secret,
                             std::string_view code) {
  if (!bind_hosted_server_sync(data, account_id, vault_id, secret, trim_white_space(code))) {
    return mark_hosted_binding_required(data, account_id, vault_id);
  }
  ServerSyncSettings& sync = data.server_sync;
  auto pair = bootstrap_device_authorization(sync, code);
  if (pair) {
    replace_sync_token(sync.backup_upload_token, std::move(pair->backup_upload_token));
    replace_sync_token(sync.device_sync_token, std::move(pair->device_sync_token));
    return {};
  }
  if (!is_transient_sync_error(pair.error())) return Err{std::move(pair).error()};
  // The device is bootstrapped once the service answers again; the first
  // backup is owed until then.
  replace_sync_token(sync.backup_upload_token, {});
  replace_sync_token(sync.device_sync_token, {});
  sync.automatic = true;
  sync.status = std::string(sync_status::kAutomaticEnablePending);
  data.backup_settings.remote.pending = true;
  return {};
}

// The first hosted backup right after set-up, with the vault let go while
// the upload waits. With the binding or this device's enrolment still owed
// there is no token to upload with: the backup stays owed and the status
// keeps naming what is waited for, rather than being overwritten by a failed
// upload's. Both are this device's sync state, which is stored as a failed
// upload would have stored it. Then the page's answer, from the vault as it
// is by then.
Status first_remote_backup_and_answer(VaultState& state, const VaultGuard& target,
                                      std::string_view code, std::string& answer) {
  bool upload = false;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto open = target.again(**slot);
    if (!open) return Err{std::move(open).error()};
    const std::string& status = (*open)->data.server_sync.status;
    upload =
        status != sync_status::kTotpBindRequired && status != sync_status::kAutomaticEnablePending;
    // The set-up succeeds either way; the next save stores the state again.
    if (!upload) (void)persist_device_sync_state((*open)->data);
  }
  if (upload) start_initial_remote_backup(state, target, code);
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto open = target.same_vault(**slot);
  if (!open) return Err{std::move(open).error()};
  return write_vault_data(**slot, answer);
}

// The portable copy's JSON text, in a wiping buffer.
SecretString sealed_plaintext(const VaultData& data) {
  std::string text;
  portable_vault_data(data).write_json(text);
  SecretString plaintext(text);
  wipe(text);
  return plaintext;
}

// A new credential registered with the share at the service and saved on
// this device; its private key is dropped once saved.
Result<LocalDeviceCredential> register_remote_vault(std::string_view service_base,
                                                    std::string_view account_id,
                                                    std::string_view vault_id, FreshKeyShare& share,
                                                    std::string_view secret,
                                                    std::string_view code) {
  LocalDeviceCredential credential = generate_local_device_credential();
  if (auto s = init_remote_unlock_vault(service_base, account_id, vault_id, share.text.view(),
                                        secret, code, credential);
      !s) {
    share.wipe_now();
    return Err{std::move(s).error()};
  }
  auto saved = save_local_device_credential(vault_id, credential);
  credential.device_private_key.clear();
  if (!saved) return Err{std::move(saved).error()};
  return credential;
}

Status create_steps(VaultState& state, const RemoteVaultCreateInput& input, std::string& answer,
                    const KdfParams& params) {
  const std::string_view password = input.password.view();
  if (auto s = validate_remote_unlock_create_input(input.account_id, input.totp_secret.view(),
                                                   input.totp_code.view());
      !s) {
    return s;
  }
  const std::filesystem::path path = resolve_vault_path(input.vault_path);
  auto service_base = normalize_remote_server_url(remote_unlock_service_base());
  if (!service_base) return Err{std::move(service_base).error()};
  const std::string account_id(trim_white_space(input.account_id));
  const std::string_view secret = trim_white_space(input.totp_secret.view());
  const std::string_view code = trim_white_space(input.totp_code.view());
  const std::string vault_id = new_uuid_v4();
  FreshKeyShare share;

  auto credential = register_remote_vault(*service_base, account_id, vault_id, share, secret, code);
  if (!credential) return Err{std::move(credential).error()};

  WipingVaultData document(VaultData::make_default());
  set_sealed_remote_unlock(document, *service_base, account_id, vault_id, *credential);
  if (auto s =
          bind_new_remote_vault(document, account_id, vault_id, secret, input.totp_code.view());
      !s) {
    return s;
  }
  enable_default_remote_backup(document);
  document.updated_at = now_rfc3339();

  if (!create_parent_dir_for_vault(path)) return fail(std::string(kSetupFileFailed));
  const SecretString plaintext = sealed_plaintext(document);
  auto sealed = create_remote_assisted_vault_file(plaintext.view(), password, share.span(),
                                                  vault_id, kFirstShareVersion, params);
  share.wipe_now();
  if (!sealed) return fail(std::string(kSetupFileFailed));
  if (!write_vault_file_atomically(path, sealed->file)) {
    sealed->key = SecretKey{};
    return fail(std::string(kSetupFileFailed));
  }

  std::optional<VaultGuard> created;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(std::string(kVaultStateUnavailable));
    // A lock asked while the service registered the vault stays: the new
    // file is kept, for the user to unlock, but not opened.
    if (lock_asked_since_start(state)) {
      sealed->key = SecretKey{};
      return fail(vault_not_unlocked_error());
    }
    SessionSlot& session = **slot;
    // The session that was open goes (its key and document are wiped).
    session.reset();
    UnlockedVault vault;
    vault.vault_path = path_text(path);
    vault.vault_file = std::move(sealed->file);
    vault.vault_key = sealed->key;
    sealed->key = SecretKey{};
    vault.data = std::move(document);
    vault.save_steps = state.save_steps;
    session = std::move(vault);
    if (auto s = refresh_work_database(*session); !s) return s;
    auto guard = VaultGuard::read(state, *session, {.changed = kVaultStateUnavailable});
    if (!guard) return Err{std::move(guard).error()};
    created.emplace(std::move(*guard));
  }
  return first_remote_backup_and_answer(state, *created, code, answer);
}

// The open vault as the conversion found it, taken under the session lock
// before the service is asked.
struct EnableStart {
  // The same vault, visible, and no lock since the conversion was sent.
  std::optional<VaultGuard> guard;
  std::string document_id;
};

// The refusals under the session lock, then the password check without it
// (a key derivation), then a version-1 file's rewrite with the vault taken
// again; what the requests need goes to `start`.
Status check_enable_start(VaultState& state, const RemoteUnlockEnableInput& input,
                          const KdfParams& migration_params, EnableStart& start) {
  VaultFile file;
  std::optional<VaultGuard> read_from;
  {
    auto slot = state.session.lock();
    if (!slot || !**slot) return fail(std::string(kVaultNotUnlocked));
    const UnlockedVault& session = ***slot;
    if (session.ui_locked) return fail(std::string(kAppUiLocked));
    if (session.remote_session) return fail(std::string(kRemoteEphemeralReadOnly));
    if (session.data.remote_unlock.enabled) return fail(std::string(kRemoteUnlockAlreadyEnabled));
    if (auto s = validate_remote_unlock_create_input(input.account_id, input.totp_secret.view(),
                                                     input.totp_code.view());
        !s) {
      return s;
    }
    file = session.vault_file;
    // A version-1 file is rewritten from what the check decrypts: nothing
    // may be saved in between.
    auto guard = VaultGuard::read(
        state, session,
        {.changed = kVaultStateUnavailable, .same_wrapping = true, .unchanged = file.version == 1});
    if (!guard) return Err{std::move(guard).error()};
    read_from.emplace(std::move(*guard));
  }
  const std::string_view password = input.current_password.view();
  auto opened = open_vault_file(file, password);
  if (!opened) return fail(std::string(kCurrentPasswordInvalid));
  opened->key = SecretKey{};
  auto slot = state.session.lock();
  if (!slot) return fail(std::string(kVaultNotUnlocked));
  auto found = read_from->again(**slot);
  if (!found) {
    opened->plaintext.clear();
    return Err{std::move(found).error()};
  }
  UnlockedVault& session = **found;
  if (session.vault_file.version == 1) {
    const std::filesystem::path path = session.vault_path;
    auto migrated = migrate_vault_v1_to_v2(path, session.vault_file, opened->plaintext.view(),
                                           password, migration_params);
    opened->plaintext.clear();
    if (!migrated) return Err{std::move(migrated).error()};
    // The version-2 file is on disk: the session follows it, anchored or
    // not, so that the next save seals the file that is there.
    session.vault_file = migrated->file;
    session.vault_key = migrated->key;
    migrated->key = SecretKey{};
    if (!update_rollback_anchor(path, session.vault_file)) {
      return fail(std::string(kV1MigrationAnchorFailed));
    }
  }
  opened->plaintext.clear();
  auto guard = VaultGuard::read(state, session, {.changed = kVaultStateUnavailable});
  if (!guard) return Err{std::move(guard).error()};
  start.guard.emplace(std::move(*guard));
  start.document_id = session.data.vault_id;
  return {};
}

// The open vault the conversion may still be applied to: the one it started
// on, unlocked. After the service took the share the credential saved on
// this device stays, as the service knows it.
Result<UnlockedVault*> enable_target(SessionSlot& slot, const EnableStart& start) {
  auto session = start.guard->again(slot);
  if (!session) return Err{std::move(session).error()};
  const UnlockedVault& open = **session;
  if (open.data.remote_unlock.enabled) return fail(std::string(kRemoteUnlockAlreadyEnabled));
  if (open.remote_session) return fail(std::string(kRemoteEphemeralReadOnly));
  return *session;
}

Status enable_steps(VaultState& state, const RemoteUnlockEnableInput& input, std::string& answer,
                    const KdfParams& migration_params) {
  EnableStart start;
  if (auto s = check_enable_start(state, input, migration_params, start); !s) return s;

  // The service and the hosted binding are asked without the session: the
  // vault's records can be read, saved and locked meanwhile.
  auto service_base = normalize_remote_server_url(remote_unlock_service_base());
  if (!service_base) return Err{std::move(service_base).error()};
  const std::string vault_id = is_blank(start.document_id) ? new_uuid_v4() : start.document_id;
  const std::string account_id(trim_white_space(input.account_id));
  const std::string_view secret = trim_white_space(input.totp_secret.view());
  const std::string_view code = trim_white_space(input.totp_code.view());
  FreshKeyShare share;

  auto credential = register_remote_vault(*service_base, account_id, vault_id, share, secret, code);
  if (!credential) return Err{std::move(credential).error()};
  WipingSyncSettings bound;
  const bool is_bound =
      static_cast<bool>(request_hosted_binding(account_id, vault_id, secret, code, bound));

  // The conversion derives a key: it seals a copy of the document as it is
  // now without the vault's lock, and goes in only when nothing was saved
  // meanwhile; else it seals the newer document again, so a record saved
  // during the requests stays.
  std::optional<VaultGuard> converted;
  for (int round = 0; !converted; ++round) {
    WipingVaultData document;
    VaultFile header;
    std::optional<VaultGuard> copied;
    {
      auto slot = state.session.lock();
      if (!slot) return fail(std::string(kVaultNotUnlocked));
      auto target = enable_target(**slot, start);
      if (!target) return Err{std::move(target).error()};
      document = (*target)->data;
      header = (*target)->vault_file;
      auto guard = VaultGuard::read(
          state, **target,
          {.changed = kVaultStateUnavailable, .same_wrapping = true, .unchanged = true});
      if (!guard) return Err{std::move(guard).error()};
      copied.emplace(std::move(*guard));
    }
    set_sealed_remote_unlock(document, *service_base, account_id, vault_id, *credential);
    if (is_bound) {
      install_hosted_binding(document, bound);
    } else if (auto s = mark_hosted_binding_required(document, account_id, vault_id); !s) {
      return s;
    }
    enable_default_remote_backup(document);
    document.updated_at = now_rfc3339();
    const SecretString plaintext = sealed_plaintext(document);
    auto sealed = convert_to_remote_assisted_vault_file(
        header, input.current_password.view(), share.span(), kFirstShareVersion, plaintext.view());
    if (!sealed) return fail(std::string(kSetupFileFailed));

    auto slot = state.session.lock();
    if (!slot) return fail(std::string(kVaultNotUnlocked));
    auto target = copied->again(**slot);
    if (!target) {
      sealed->key = SecretKey{};
      // Saved meanwhile: sealed again from the newer document, a few times.
      if (round < 3 && copied->same_vault(**slot)) continue;
      return Err{std::move(target).error()};
    }
    UnlockedVault& session = **target;
    if (!write_vault_file_atomically(session.vault_path, sealed->file)) {
      sealed->key = SecretKey{};
      return fail(std::string(kSetupFileFailed));
    }
    // The converted file is on disk: the session follows it before the
    // anchor is written. Kept on the old header, the next save would seal
    // the local key mode again and quietly undo the conversion.
    session.vault_key = sealed->key;
    sealed->key = SecretKey{};
    session.vault_file = sealed->file;
    session.data = std::move(document);
    session.note_change();
    if (!update_rollback_anchor(session.vault_path, session.vault_file)) {
      return fail(std::string(kSetupFileFailed));
    }
    if (auto s = refresh_work_database(session); !s) return s;
    auto guard = VaultGuard::read(state, session, {.changed = kVaultStateUnavailable});
    if (!guard) return Err{std::move(guard).error()};
    converted.emplace(std::move(*guard));
  }
  share.wipe_now();
  return first_remote_backup_and_answer(state, *converted, code, answer);
}

}  // namespace

Status init_remote_unlock_vault(std::string_view service_base, std::string_view account_id,
                                std::string_view vault_id, std::string_view server_key_share,
                                std::string_view totp_secret, std::string_view totp_code,
                                const LocalDeviceCredential& credential) {
  auto api = remote_api_base_url(service_base);
  if (!api) return Err{std::move(api).error()};
  if (!platform::http_client_available()) return fail(std::string(kRemoteInitUnavailable));
  RemoteServiceCall call(kRemoteUnlockTimeout);
  const RemoteAnswer answer =
      call.answer(call.post(*api, kInitPath,
                            remote_init_body(account_id, vault_id, server_key_share, totp_secret,
                                             totp_code, credential)));
  if (answer.status == 0) return fail(std::string(kRemoteInitUnavailable));
  if (answer.success()) return {};
  const std::string_view body = answer.body ? std::string_view(*answer.body) : std::string_view();
  if (answer.status == 401 || body.find("verification_failed") != std::string_view::npos) {
    return fail(std::string(kRemoteInitTotpFailed));
  }
  if (answer.status == 409 || body.find("already_sealed") != std::string_view::npos) {
    return fail(std::string(kRemoteInitAlreadySealed));
  }
  return fail(std::string(kRemoteInitRejected));
}

Status create_remote_assisted_vault(VaultState& state, RemoteVaultCreateInput input,
                                    std::string& answer, const KdfParams& params) {
  Status done;
  // Only the policy's own sentences are read for the weak-password rules.
  if (auto policy = validate_master_password(input.password.view()); !policy) {
    done = fail(classify_master_password_policy_error(policy.error()));
  } else if (auto created = create_steps(state, input, answer, params); !created) {
    done = fail(classify_remote_vault_create_error(created.error()));
  }
  input.password.clear();
  input.totp_secret.clear();
  input.totp_code.clear();
  if (done) return done;
  wipe(answer);
  // A lock asked meanwhile ended the wait: nothing was opened.
  if (lock_asked_since_start(state)) return fail(vault_not_unlocked_error());
  return done;
}

Status enable_remote_unlock_for_current_vault(VaultState& state, RemoteUnlockEnableInput input,
                                              std::string& answer,
                                              const KdfParams& migration_params) {
  Status done = enable_steps(state, input, answer, migration_params);
  input.current_password.clear();
  input.totp_secret.clear();
  input.totp_code.clear();
  if (done) return done;
  wipe(answer);
  return fail(classify_remote_vault_create_error(done.error()));
}

}  // namespace quillmar
