#include "remote_unlock/remote_unlock_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/input_rules.h"
#include "remote_unlock/key_share_release.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/v1_migration.h"
#include "storage/vault_crypt.h"
#include "storage/vault_guard.h"
#include "unlock/throttle.h"
#include "unlock/unlock_session.h"

namespace quillmar {
namespace {

constexpr std::string_view kRollbackDetected =
    "检测到保险箱版本回滚，请通过明确的恢复操作确认旧版本";
constexpr std::string_view kMigrationFailed = "v1_migration_failed_read_only";
constexpr std::string_view kProfileRemovalAuthFailed = "vault_profile_removal_auth_failed";

// A failed remote-assisted unlock before its answer is chosen.
struct RemoteUnlockFailure {
  std::string text;
  // The wait's own sentence is the answer as it is.
  bool classify = true;
  // The device's identity is gone for good: no entry, a key that cannot
  // sign, or the service refusing it. A store that could not be read, or a
  // challenge that came back malformed, says nothing about the identity.
  bool forget_device = false;
};

Err<RemoteUnlockFailure> unlock_failure(std::string_view text, bool forget_device = false) {
  return Err{RemoteUnlockFailure{std::string(text), true, forget_device}};
}

// Counts a wrong password or share; a throttle that cannot count is the answer.
Err<RemoteUnlockFailure> counted_unlock_failure(VaultState& state) {
  if (auto counted = record_unlock_failure(state); !counted) return unlock_failure(counted.error());
  return unlock_failure(kRemoteUnlockFailedText);
}

// The key share, wiped when it goes out of scope and on demand.
struct ShareBytes {
  SecretBytes bytes;
  void wipe_now() {
    secure_zero(bytes.data(), bytes.size());
    bytes.clear();
  }
  std::span<const unsigned char, 32> span() const {
    return std::span<const unsigned char, 32>(bytes.data(), 32);
  }
};

// The vault file opened with the password and the share: the decrypted
// document and the key the session keeps. A version-1 file comes out
// rewritten as version 2.
struct OpenedRemoteVault {
  VaultFile file;
  SecretString plaintext;
  SecretKey key;
};

Result<OpenedRemoteVault, RemoteUnlockFailure> open_with_share(
    VaultState& state, const std::filesystem::path& path, VaultFile file, std::string_view password,
    ShareBytes& share, std::string_view vault_id, std::uint32_t share_version,
    const KdfParams& migration_params) {
  if (file.version == 2) {
    auto opened = open_remote_assisted_vault_file(file, password, share.span());
    share.wipe_now();
    if (!opened) return counted_unlock_failure(state);
    return OpenedRemoteVault{std::move(file), std::move(opened->plaintext), opened->key};
  }
  const auto salt = decode_vault_salt(file.salt);
  if (!salt) {
    share.wipe_now();
    return unlock_failure(kRemoteUnlockFailedText);
  }
  auto final_key =
      derive_remote_assisted_final_key(password, *salt, file.kdf_params, share.span(), vault_id);
  if (!final_key) {
    share.wipe_now();
    return unlock_failure(kRemoteUnlockFailedText);
  }
  auto plaintext = decrypt_vault_file(file, *final_key);
  if (!plaintext) {
    share.wipe_now();
    return counted_unlock_failure(state);
  }
  auto migrated =
      migrate_remote_assisted_vault_v1_to_v2(path, file, plaintext->view(), password, share.span(),
                                             vault_id, share_version, migration_params);
  share.wipe_now();
  if (!migrated) return unlock_failure(kMigrationFailed);
  return OpenedRemoteVault{std::move(migrated->file), std::move(*plaintext), migrated->key};
}

// The unlock's steps up to the installed session; the answer is appended to
// `answer` from the new session.
Result<void, RemoteUnlockFailure> remote_unlock_steps(VaultState& state,
                                                      const RemoteUnlockInput& input,
                                                      std::string& answer,
                                                      const KdfParams& migration_params) {
  {
    auto throttle = state.unlock_throttle.lock();
    if (!throttle) return unlock_failure(kRemoteUnlockFailedText);
    if (const auto wait = remaining_wait_seconds(**throttle, utc_now()); wait > 0) {
      return Err{RemoteUnlockFailure{fmt::format("请等待 {} 秒后再试", wait), false, false}};
    }
  }
  // Every step asks the built-in service, whatever address the page passed.
  const std::string service_base = remote_unlock_service_base();
  const std::string_view password = input.password.view();
  const std::string_view code = input.totp_code.view();
  if (auto valid = validate_remote_unlock_release_input(service_base, input.account_id,
                                                        input.vault_id, code);
      !valid) {
    return unlock_failure(valid.error());
  }
  const std::string account_id(trim_white_space(input.account_id));
  const std::string vault_id(trim_white_space(input.vault_id));

  auto prepared = prepare_vault_path(input.vault_path);
  if (!prepared) return unlock_failure(kRemoteUnlockFailedText);
  const std::filesystem::path path = std::move(*prepared);
  std::string file_bytes;
  auto file = read_vault_file(path, file_bytes);
  if (!file) return unlock_failure(kRemoteUnlockFailedText);
  if (!check_rollback_anchor_of_bytes(*file, file_bytes)) return unlock_failure(kRollbackDetected);
  std::string().swap(file_bytes);

  auto loaded = load_local_device_credential(vault_id);
  std::optional<LocalDeviceCredential> credential;
  if (loaded) credential = std::move(*loaded);
  if (!credential) {
    // An entry whose key item is gone can never sign again; a store that
    // could not be read may well hold it.
    const bool gone = loaded || loaded.error() == kDeviceKeyUnavailable;
    return unlock_failure(kNoDeviceCredential, gone);
  }

  // The service keeps its own count of wrong codes: nothing is counted here.
  auto released = release_remote_unlock_key_share(service_base, account_id, vault_id,
                                                  trim_white_space(code), credential);
  credential->device_private_key.clear();
  if (!released) {
    const std::string& error = released.error();
    return unlock_failure(error, error == kNoDeviceCredential || error == kSigningKeyInvalid);
  }
  RemoteUnlockReleaseResponse& release = *released;
  ShareBytes share;
  {
    auto decoded = decode_server_key_share(release.server_key_share.view());
    release.server_key_share.clear();
    // A share that is not 32 bytes is the service's fault, not a guess.
    if (!decoded) return unlock_failure(kRemoteUnlockReleaseInvalid);
    share.bytes = std::move(*decoded);
  }
  auto opened = open_with_share(state, path, std::move(*file), password, share, vault_id,
                                release.server_share_version, migration_params);
  if (!opened) return Err{std::move(opened).error()};

  auto server_url = normalize_remote_server_url(service_base);
  if (!server_url) return unlock_failure(server_url.error());
  auto data = prepare_unlocked_document(
      state, opened->plaintext.view(), password, {}, [&](VaultData& document) -> Status {
        RemoteUnlockSettings& remote = document.remote_unlock;
        remote.enabled = true;
        remote.server_url = *server_url;
        remote.account_id = account_id;
        remote.vault_id = vault_id;
        remote.device_binding_required = true;
        remote.device_id = credential->device_id;
        remote.device_name = credential->device_name;
        remote.device_public_key = credential->device_public_key;
        remote.server_share_version = release.server_share_version;
        remote.status = "verified";
        remote.last_verified_at = now_rfc3339();
        merge_remote_login_attempts(document, release, credential);
        return {};
      });
  opened->plaintext.clear();
  if (!data) return unlock_failure(data.error());
  if (!apply_device_sync_credentials(*data)) return unlock_failure(kRemoteUnlockFailedText);
  // A backup token that cannot be had now is asked for again later.
  (void)ensure_backup_upload_credential(*data, code);

  UnlockedVault vault;
  vault.vault_path = path_text(path);
  vault.vault_file = std::move(opened->file);
  vault.vault_key = opened->key;
  vault.data = std::move(*data);
  vault.note_normalised_from_file();
  auto installed = install_unlocked_session(state, std::move(vault), answer);
  if (!installed) return unlock_failure(installed.error());
  return {};
}

// The profile-removal check's remote half: the share released for the code
// must open the file.
Status authenticate_with_key_share(VaultState& state, const ProfileRemovalInput& input,
                                   const VaultFile& file) {
  const std::string service_base = remote_unlock_service_base();
  const std::string_view code = input.totp_code.view();
  if (!validate_remote_unlock_release_input(service_base, input.account_id, input.vault_id, code)) {
    return fail(std::string(kProfileRemovalAuthFailed));
  }
  const std::string vault_id(trim_white_space(input.vault_id));
  auto credential = local_device_credential_or_none(vault_id);
  auto released = release_remote_unlock_key_share(service_base, trim_white_space(input.account_id),
                                                  vault_id, trim_white_space(code), credential);
  if (credential) credential->device_private_key.clear();
  if (!released) {
    const std::string& error = released.error();
    // Only the service's refusal of the code was a guess; its silence,
    // failure or rate limit decided nothing.
    if (error == kReleaseCodeRefused) {
      (void)record_unlock_failure(state);
      return fail(std::string(kProfileRemovalAuthFailed));
    }
    if (error == kNoDeviceCredential || error == kSigningKeyInvalid) {
      return fail(std::string(kProfileRemovalAuthFailed));
    }
    return fail(std::string(kProfileRemovalServiceUnavailable));
  }
  auto decoded = decode_server_key_share(released->server_key_share.view());
  released->server_key_share.clear();
  if (!decoded) return fail(std::string(kProfileRemovalServiceUnavailable));
  ShareBytes share{std::move(*decoded)};
  bool opened = false;
  if (file.version == 2) {
    opened = bool(open_remote_assisted_vault_file(file, input.password.view(), share.span()));
  } else {
    const auto salt = decode_vault_salt(file.salt);
    if (!salt) return fail(std::string(kProfileRemovalAuthFailed));
    auto final_key = derive_remote_assisted_final_key(input.password.view(), *salt, file.kdf_params,
                                                      share.span(), vault_id);
    if (!final_key) return fail(std::string(kProfileRemovalAuthFailed));
    opened = bool(decrypt_vault_file(file, *final_key));
  }
  share.wipe_now();
  if (!opened) {
    (void)record_unlock_failure(state);
    return fail(std::string(kProfileRemovalAuthFailed));
  }
  return {};
}

}  // namespace

Status unlock_remote_assisted_vault(VaultState& state, RemoteUnlockInput input, std::string& answer,
                                    const KdfParams& migration_params) {
  auto done = remote_unlock_steps(state, input, answer, migration_params);
  input.password.clear();
  input.totp_code.clear();
  if (done) return {};
  wipe(answer);
  RemoteUnlockFailure failure = std::move(done).error();
  if (!failure.classify) return fail(std::move(failure.text));
  std::string shown = classify_remote_unlock_error(failure.text);
  if (failure.forget_device) {
    // Best effort: the answer is the refusal either way.
    const std::string vault_id(trim_white_space(input.vault_id));
    (void)remove_local_device_credential(vault_id);
    (void)clear_device_sync_material(vault_id);
  }
  // A lock asked meanwhile ended the wait: the vault stays locked.
  if (lock_asked_since_start(state)) return fail(vault_not_unlocked_error());
  return fail(std::move(shown));
}

Status authenticate_vault_profile_removal(VaultState& state, const ProfileRemovalInput& input) {
  // Each try here is a password guess like an unlock: none while the
  // unlock's wait runs, whatever file it names.
  {
    auto throttle = state.unlock_throttle.lock();
    if (!throttle || remaining_wait_seconds(**throttle, utc_now()) > 0) {
      return fail(std::string(kProfileRemovalAuthFailed));
    }
  }
  if (input.password.empty()) return fail(std::string(kProfileRemovalAuthFailed));
  auto prepared = prepare_vault_path(input.vault_path);
  if (!prepared) return fail(std::string(kProfileRemovalAuthFailed));
  auto file = read_vault_file(*prepared);
  if (!file) return fail(std::string(kProfileRemovalAuthFailed));
  const bool remote_file = file->version == 2 && file->key_mode == VaultKeyMode::RemoteAssisted;
  if (input.remote_unlock_enabled || remote_file) {
    return authenticate_with_key_share(state, input, *file);
  }
  auto reserved = reserve_attempt(state.unlock_throttle);
  if (!reserved) return fail(std::string(kProfileRemovalAuthFailed));
  if (!open_vault_file(*file, input.password.view())) {
    return fail(std::string(kProfileRemovalAuthFailed));
  }
  reserved->give_back();
  return {};
}

Status verify_vault_profile_removal(VaultState& state, ProfileRemovalInput input) {
  auto checked = authenticate_vault_profile_removal(state, input);
  input.password.clear();
  input.totp_code.clear();
  if (checked) return {};
  if (checked.error() == kProfileRemovalServiceUnavailable) return checked;
  return fail(std::string(kProfileRemovalAuthFailed));
}

}  // namespace quillmar
