/*
 * Downloads a hosted vault and opens it, either as a temporary session without a local file or as
 * a restore into a new one. Both paths check the throttles and the input before they use the
 * network, then fetch the copy, obtain the key share if the vault needs one, decrypt, set the sync
 * settings and install the session. Wrong guesses count on the restore throttle that the two
 * share, and a completed run resets it. The public functions wrap these steps: they clear the
 * secret inputs, wipe the answer on failure and turn the inner error into the one the caller sees.
 */
#include "remote_unlock/remote_server_vault.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/text.h"
#include "common/time.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/input_rules.h"
#include "remote_unlock/key_share_release.h"
#include "remote_unlock/service_frame.h"
#include "remote_unlock/signed_requests.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/hosted_binding.h"
#include "server_sync/remote_vault_list.h"
#include "server_sync/sync_messages.h"
#include "server_sync/sync_settings.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "storage/vault_guard.h"
#include "unlock/throttle.h"
#include "unlock/unlock_session.h"
#include "vault/drafts.h"
#include "vault/login_history.h"
#include "vault/normalize.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

constexpr std::string_view kThrottleUnavailable = "unlock_state_unavailable";
constexpr std::string_view kRemoteEphemeralStatus = "remote_ephemeral";
constexpr std::string_view kRestoredStatus = "synced";
constexpr std::string_view kOpenRequiresSyncAuth = "remote_open_requires_sync_auth";
constexpr std::string_view kOpenRequiresUnlockAuth = "remote_open_requires_unlock_auth";
constexpr std::string_view kRestoreIdentityRequired = "remote_restore_identity_required";
constexpr std::string_view kRestoreTotpRequired = "remote_restore_totp_required";
constexpr std::string_view kRestoreTargetExists = "remote_restore_target_exists";
constexpr std::string_view kRestoreVaultInvalid = "remote_restore_vault_invalid";
constexpr std::string_view kRestoreNetworkUnavailable = "remote_restore_network_unavailable";
constexpr std::string_view kRestorePasswordInvalid = "remote_restore_master_password_invalid";
constexpr std::string_view kRestoreStorageFailed = "remote_restore_storage_failed";

// Neither command may guess while the unlock's wait runs, nor while the
// wait of their own throttle does.
Status check_wait_of(Guarded<AttemptThrottle>& guarded) {
  // A throttle that cannot be locked refuses the attempt, so an unreadable state does not pass for
  // a wait of zero. With 30 seconds left the error is "unlock_delay_30", which carries the wait in
  // its text.
  auto throttle = guarded.lock();
  if (!throttle) return fail(std::string(kThrottleUnavailable));
  if (const auto wait = remaining_wait_seconds(**throttle, utc_now()); wait > 0) {
    return fail(fmt::format("unlock_delay_{}", wait));
  }
  return {};
}

Status check_remote_vault_unlock_wait(VaultState& state) {
  return check_wait_of(state.unlock_throttle);
}

// The hosted copy as downloaded, checked and read as a vault file header.
struct HostedVaultCopy {
  VaultFile file;
  std::string version_tag;
  std::string remote_hash;  // as the service sent it
  std::string sha256_hex;   // of the decoded bytes
};

// The text is empty when `not_the_vault` is set, because each caller has its own error for that
// case. Callers must therefore look at the flag before they pass the text on.
struct HostedCopyFailure {
  std::string text;
  // The bytes arrived whole but are no vault file of the requested vault.
  bool not_the_vault = false;
};

// The service answers for the ids in the URL; a file of another vault must
// not get a password guess or a key-share request.
Result<HostedVaultCopy, HostedCopyFailure> download_hosted_vault(const ServerSyncSettings& settings,
                                                                 std::string_view code,
                                                                 std::string_view vault_id) {
  // The hash is kept twice: as the service sent it, and as computed over the decoded bytes. Both
  // go to mark_synced once the vault has opened.
  auto download = fetch_server_vault(settings, code);
  if (!download) return Err{HostedCopyFailure{std::move(download).error(), false}};
  auto decoded = decode_server_ciphertext(*download);
  if (!decoded) return Err{HostedCopyFailure{std::move(decoded).error(), false}};
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                               decoded->bytes.size());
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file || file->vault_id != vault_id) return Err{HostedCopyFailure{{}, true}};
  return HostedVaultCopy{std::move(*file), std::move(download->version_tag),
                         std::move(download->sha256_hash), std::move(decoded->sha256_hex)};
}

// Opens the file with the password and the released share, which is wiped
// here on every path. A failure means a wrong password or share.
std::optional<OpenedVault> open_with_released_share(const VaultFile& file,
                                                    std::string_view password, SecretBytes& share,
                                                    const std::array<unsigned char, 32>& salt,
                                                    std::string_view vault_id) {
  std::optional<OpenedVault> opened;
  // The span has a fixed extent of 32, so the share must already hold exactly that many bytes.
  // Both callers make sure of it by stopping when decode_server_key_share gives nothing.
  const std::span<const unsigned char, 32> share_span(share.data(), 32);
  // A version 2 file is opened in one call from the password and the share. For other versions the
  // final key is derived here first, which is the one use of `salt`, and then decrypts the file; a
  // failure in either step leaves `opened` empty.
  if (file.version == 2) {
    if (auto done = open_remote_assisted_vault_file(file, password, share_span)) {
      opened = std::move(*done);
    }
  } else if (auto key = derive_remote_assisted_final_key(password, salt, file.kdf_params,
                                                         share_span, vault_id)) {
    if (auto plaintext = decrypt_vault_file(file, *key)) {
      opened = OpenedVault{std::move(*plaintext), *key};
    }
  }
  // Every branch above falls through to this point. An early return added there would leave the
  // caller's share in memory.
  secure_zero(share.data(), share.size());
  share.clear();
  return opened;
}

// A file of the current format sealed with the master password alone.
bool is_ordinary_vault_file(const VaultFile& file) {
  return file.version == 2 && file.key_mode == VaultKeyMode::Local;
}

// Fills the part that both flows have in common. The restore adds the share version and the
// device's identity afterwards; the temporary session leaves those fields as the document had
// them.
void set_remote_unlock_identity(RemoteUnlockSettings& remote, std::string_view server_url,
                                const ServerSyncSettings& settings) {
  remote.enabled = true;
  remote.server_url = server_url;
  remote.account_id = settings.account_id;
  remote.vault_id = settings.vault_id;
  remote.status = "verified";
  remote.last_verified_at = now_rfc3339();
}

// ---- The temporary session --------------------------------------------------

struct OpenFailure {
  std::string text;
  // Only the service refusing the device ends its identity here: a store that
  // could not be read, a key that would not sign or a malformed challenge
  // says nothing about whether the service still trusts it.
  bool forget_device = false;
};

Err<OpenFailure> open_failure(std::string text, bool forget_device = false) {
  return Err{OpenFailure{std::move(text), forget_device}};
}

// Counted where a restore's failures are, never on the local unlock's
// throttle: a service that hands over a damaged copy makes the right
// password fail.
Err<OpenFailure> counted_open_failure(VaultState& state) {
  // If the failure cannot be counted, that error replaces the usual one, so the caller does not
  // report a wrong password that left no trace on the throttle.
  if (auto counted = record_restore_failure(state); !counted) return open_failure(counted.error());
  return open_failure(std::string(kRemoteUnlockFailedText));
}

Result<void, OpenFailure> open_server_vault_steps(VaultState& state,
                                                  const RemoteServerVaultInput& input,
                                                  std::string& answer) {
  // The waits of both throttles are checked before anything is sent, so a caller still serving a
  // delay causes no download and uses up no code.
  if (auto s = check_remote_vault_unlock_wait(state); !s) return open_failure(s.error());
  if (auto s = check_wait_of(state.restore_throttle); !s) return open_failure(s.error());
  auto service_url = normalize_remote_server_url(remote_unlock_service_base());
  if (!service_url) return open_failure(service_url.error());

  ServerSyncSettings wanted;
  wanted.enabled = true;
  wanted.automatic = false;
  wanted.server_url = hosted_sync_endpoint();
  wanted.sync_token = std::string(trim_white_space(input.sync_token.view()));
  wanted.account_id = std::string(trim_white_space(input.account_id));
  wanted.vault_id = std::string(trim_white_space(input.vault_id));
  wanted.totp_bound = true;
  wanted.status = std::string(kRemoteEphemeralStatus);
  auto settings = hosted_server_sync_settings(std::move(wanted));
  if (!settings) return open_failure(settings.error());
  // From here on the ids come from the settings that hosted_server_sync_settings returned, not
  // from the raw input, so the download, the release and the session path all use the same values.
  const std::string& account_id = settings->account_id;
  const std::string& vault_id = settings->vault_id;

  if (is_blank(input.sync_totp_code.view())) {
    return open_failure(std::string(kOpenRequiresSyncAuth));
  }
  const bool remote = input.remote_unlock_enabled;
  if (remote && is_blank(input.remote_totp_code.view())) {
    return open_failure(std::string(kOpenRequiresUnlockAuth));
  }

  // The code goes untrimmed: six digits with spaces around still use the
  // code mode; anything else the device-token mode, which has no token here.
  auto copy = download_hosted_vault(*settings, input.sync_totp_code.view(), vault_id);
  if (!copy) {
    if (copy.error().not_the_vault) return open_failure(std::string(kRemoteUnlockFailedText));
    return open_failure(std::move(copy).error().text);
  }
  const std::string_view password = input.password.view();

  std::optional<OpenedVault> opened;
  std::optional<RemoteUnlockReleaseResponse> release;
  if (!remote) {
    auto local = open_vault_file(copy->file, password);
    if (!local) return counted_open_failure(state);
    opened = std::move(*local);
  } else {
    // The salt is decoded before the credential is loaded and the share requested, so a copy with
    // a damaged salt fails without spending the authenticator code on a release.
    const auto salt = decode_vault_salt(copy->file.salt);
    if (!salt) return open_failure(std::string(kRemoteUnlockFailedText));
    auto loaded = load_local_device_credential(vault_id);
    if (!loaded) return open_failure(loaded.error());
    auto credential = require_local_device_credential(std::move(*loaded));
    // A missing local credential leaves `forget_device` at false: the service has not spoken yet,
    // so there is no refusal to act on.
    if (!credential) return open_failure(credential.error());
    auto released = release_remote_unlock_key_share(
        *service_url, account_id, vault_id, trim_white_space(input.remote_totp_code.view()),
        std::optional<LocalDeviceCredential>(std::move(*credential)));
    if (!released) {
      // The challenge's 401, 403 or 404: the service no longer knows the device.
      const bool refused = released.error() == kNoDeviceCredential;
      return open_failure(std::move(released).error(), refused);
    }
    // The encoded share is cleared as soon as it is decoded, because the rest of the answer lives
    // on in `release` for the merge of the login history.
    auto share = decode_server_key_share(released->server_key_share.view());
    released->server_key_share.clear();
    // A share that is not 32 bytes is the service's fault, not a guess.
    if (!share) return open_failure(std::string(kRemoteUnlockReleaseInvalid));
    opened = open_with_released_share(copy->file, password, *share, *salt, vault_id);
    if (!opened) return counted_open_failure(state);
    release = std::move(*released);
  }

  // The callback adds the login history to the document while it is being prepared. With a
  // release, the service's attempts are merged, and no credential is passed, so no entry is
  // matched to this device. Without one, a single successful "master" login is recorded.
  auto data = prepare_server_copy_document(
      state, opened->plaintext.view(), password, [&release](VaultData& document) -> Status {
        if (release) {
          merge_remote_login_attempts(document, *release, std::nullopt);
        } else {
          record_local_login_attempt(document, "master", true, "");
        }
        return {};
      });
  opened->plaintext.clear();
  if (!data) return open_failure(data.error());

  // A copy, because `settings` is read again below for the remote unlock identity. The version tag
  // and hashes describe the copy just downloaded, which is the state later syncs compare against.
  ServerSyncSettings synced = *settings;
  mark_synced(synced, copy->version_tag, copy->remote_hash, copy->sha256_hex,
              kRemoteEphemeralStatus);
  data->server_sync = std::move(synced);
  if (auto applied = apply_device_sync_credentials(*data); !applied) {
    return open_failure(applied.error());
  }
  if (remote) set_remote_unlock_identity(data->remote_unlock, *service_url, *settings);

  UnlockedVault vault;
  // This is a label for the session and not a place on disk: account "a1" and vault "v1" give the
  // prefix followed by "a1/v1".
  vault.vault_path = fmt::format("{}{}/{}", kRemoteSessionPathPrefix, account_id, vault_id);
  vault.vault_file = std::move(copy->file);
  vault.vault_key = opened->key;
  vault.data = std::move(*data);
  vault.note_normalised_from_file();
  vault.remote_session = true;
  vault.remote_session_dirty = false;
  if (auto installed = install_unlocked_session(state, std::move(vault), answer); !installed) {
    return open_failure(installed.error());
  }
  // Only a complete open ends the count of its failures.
  auto throttle = state.restore_throttle.lock();
  // The count is reset this late so that a right password followed by a failed preparation or
  // installation does not erase earlier failures.
  if (!throttle) return open_failure(std::string(kThrottleUnavailable));
  **throttle = AttemptThrottle{};
  return {};
}

// ---- The restore to a new file ----------------------------------------------

// Counted on the restore's own throttle, never on the local unlock's.
Err<std::string> counted_restore_failure(VaultState& state, std::string_view text) {
  if (auto counted = record_restore_failure(state); !counted) return Err{counted.error()};
  return fail(std::string(text));
}

Status restore_server_vault_steps(VaultState& state, const RemoteRestoreInput& input,
                                  std::string& answer) {
  if (auto s = check_remote_vault_unlock_wait(state); !s) return s;
  if (auto s = check_wait_of(state.restore_throttle); !s) return s;
  const std::string account_id(trim_white_space(input.account_id));
  const std::string vault_id(trim_white_space(input.vault_id));
  if (account_id.empty() || vault_id.empty()) {
    return fail(std::string(kRestoreIdentityRequired));
  }
  // Both codes are demanded up front although an ordinary vault never uses the second one. Which
  // kind of vault it is becomes known only from the downloaded file.
  if (is_blank(input.sync_totp_code.view()) || is_blank(input.remote_totp_code.view())) {
    return fail(std::string(kRestoreTotpRequired));
  }
  // Checked before any request, so a restore onto an existing file costs neither tokens nor a
  // release and leaves that file untouched.
  if (vault_file_exists(input.vault_path)) return fail(std::string(kRestoreTargetExists));
  const std::filesystem::path path = resolve_vault_path(input.vault_path);

  ServerSyncSettings wanted;
  wanted.enabled = true;
  wanted.automatic = false;
  wanted.server_url = hosted_sync_endpoint();
  wanted.account_id = account_id;
  wanted.vault_id = vault_id;
  wanted.totp_bound = true;
  auto settings = hosted_server_sync_settings(std::move(wanted));
  if (!settings) return Err{std::move(settings).error()};

  auto loaded = load_local_device_credential(vault_id);
  if (!loaded) return Err{std::move(loaded).error()};
  if (!*loaded) return fail(std::string(kNoDeviceCredential));
  // The credential is moved into the context, and the reference below points at that member. The
  // context must therefore stay alive and unmoved until the last use of `credential`, near the end
  // of the restore.
  DeviceAuthorizationContext context{remote_unlock_service_base(), account_id, vault_id,
                                     std::move(**loaded)};
  const LocalDeviceCredential& credential = context.credential;

  auto pair = request_device_authorized_sync_credentials(context, nlohmann::json::object());
  // Two outcomes are told apart: an unavailable service is reported as a network problem, and any
  // other failure as a device without a valid credential. Neither counts as a guess.
  if (!pair) {
    if (pair.error() == kDeviceAuthorizationUnavailable) {
      return fail(std::string(kRestoreNetworkUnavailable));
    }
    return fail(std::string(kNoDeviceCredential));
  }
  // The tokens are stored under the vault and device ids before the download, and they stay stored
  // if a later step fails.
  if (auto stored = store_device_sync_credentials(vault_id, credential.device_id, *pair); !stored) {
    return stored;
  }
  settings->backup_upload_token = pair->backup_upload_token;
  settings->device_sync_token = pair->device_sync_token;

  // The empty code selects the device-token mode, which works here because the two tokens were put
  // into the settings just above. The person's sync code is kept for the credentials that
  // automatic sync may need later.
  auto copy = download_hosted_vault(*settings, {}, vault_id);
  if (!copy) {
    if (copy.error().not_the_vault) return fail(std::string(kRestoreVaultInvalid));
    return Err{std::move(copy).error().text};
  }
  const auto salt = decode_vault_salt(copy->file.salt);
  if (!salt) return fail(std::string(kRestoreVaultInvalid));

  // An ordinary hosted vault has no key share: its file opens with the
  // master password alone, as on the computer that made it.
  const bool ordinary = is_ordinary_vault_file(copy->file);
  const std::string_view password = input.password.view();
  std::optional<OpenedVault> opened;
  std::optional<RemoteUnlockReleaseResponse> released;
  // The file decides the path, not the input. A local key mode opens with the password alone and
  // `released` stays empty, which later also tells the code to leave the remote unlock settings as
  // they are.
  if (ordinary) {
    auto local = open_vault_file(copy->file, password);
    if (!local) return counted_restore_failure(state, kRestorePasswordInvalid);
    opened = std::move(*local);
  } else {
    auto release = release_remote_key_share_for_restore(
        account_id, vault_id, trim_white_space(input.remote_totp_code.view()), credential);
    if (!release) {
      // Only the service's refusal of the code was a guess.
      if (release.error() == kReleaseCodeRefused) {
        return counted_restore_failure(state, release.error());
      }
      return Err{std::move(release).error()};
    }
    released = std::move(*release);
    auto share = decode_server_key_share(released->server_key_share.view());
    released->server_key_share.clear();
    // A share that is not 32 bytes is the service's fault, not a guess.
    if (!share) return fail(std::string(kRemoteUnlockReleaseInvalid));
    opened = open_with_released_share(copy->file, password, *share, *salt, vault_id);
    if (!opened) return counted_restore_failure(state, kRestorePasswordInvalid);
  }

  auto data = json::read_whole_text<VaultData>(opened->plaintext.view());
  opened->plaintext.clear();
  if (!data) return counted_restore_failure(state, kRestoreVaultInvalid);
  normalize_vault(*data);
  auto drafts = read_local_drafts(data->vault_id);
  if (!drafts) return Err{std::move(drafts).error()};
  // The drafts kept on this computer for the vault replace those in the downloaded document. If
  // there are none, the list becomes empty.
  data->drafts = drafts->value_or(std::vector<VaultDraft>{});

  // Read before adopt_restored_sync_settings overwrites `server_sync`. The new settings were built
  // with automatic set to false, so without this copy the vault's own choice would be lost.
  const bool automatic = data->server_sync.automatic;
  ServerSyncSettings synced = *settings;
  mark_synced(synced, copy->version_tag, copy->remote_hash, copy->sha256_hex, kRestoredStatus);
  adopt_restored_sync_settings(*data, std::move(synced), automatic);
  if (auto applied = apply_device_sync_credentials(*data); !applied) {
    return Err{std::move(applied).error()};
  }
  // Only a vault that needed a share gets here. Its settings are tied to the device whose
  // credential signed the release, so a later unlock can find the matching identity.
  if (released) {
    auto service_url = normalize_remote_server_url(remote_unlock_service_base());
    if (!service_url) return Err{std::move(service_url).error()};
    RemoteUnlockSettings& remote = data->remote_unlock;
    set_remote_unlock_identity(remote, *service_url, *settings);
    remote.server_share_version = released->server_share_version;
    remote.device_binding_required = true;
    remote.device_id = credential.device_id;
    remote.device_name = credential.device_name;
    remote.device_public_key = credential.device_public_key;
  }
  // These credentials are needed only for syncing without the person present, so a vault with
  // automatic sync off skips both steps. They run before the file is written, so a failure here
  // leaves no new vault on disk.
  if (automatic) {
    const std::string_view code = input.sync_totp_code.view();
    if (auto s = ensure_backup_upload_credential(*data, code); !s) return Err{std::move(s).error()};
    if (auto s = ensure_device_sync_credential(*data, code); !s) return Err{std::move(s).error()};
  }

  // The order matters and the first failure stops the chain: the folder must exist before the file
  // is written, and the rollback anchor moves only once that file is in place. What is written is
  // the downloaded file, still sealed as the service held it.
  if (!create_parent_dir_for_vault(path) || !write_vault_file_atomically(path, copy->file) ||
      !update_rollback_anchor(path, copy->file)) {
    return fail(std::string(kRestoreStorageFailed));
  }

  UnlockedVault vault;
  vault.vault_path = path_text(path);
  vault.vault_file = std::move(copy->file);
  vault.vault_key = opened->key;
  vault.data = std::move(*data);
  vault.note_normalised_from_file();
  // The first callback saves the restored settings and the second writes the answer from the
  // session. A failed save is returned as an error, so the installation does not go on with
  // settings that exist only in memory.
  auto installed = install_unlocked_session(
      state, std::move(vault),
      [](UnlockedVault& session) -> Result<bool> {
        // Seals the restored settings into a new generation; the downloaded
        // file becomes the ".previous" copy.
        if (auto saved = save_session_without_automated_backup(session); !saved) {
          return Err{std::move(saved).error()};
        }
        return false;
      },
      [&answer](SessionSlot& session) { return write_vault_data(session, answer); });
  if (!installed) return installed;
  // Only a complete restore ends the count of its failures.
  auto throttle = state.restore_throttle.lock();
  if (!throttle) return fail(std::string(kThrottleUnavailable));
  **throttle = AttemptThrottle{};
  return {};
}

}  // namespace

Status unlock_remote_server_vault(VaultState& state, RemoteServerVaultInput input,
                                  std::string& answer) {
  auto done = open_server_vault_steps(state, input, answer);
  // The input was taken by value, so these are this function's own copies. They are cleared before
  // the result is looked at, which covers success and failure alike; the ids are left because the
  // cleanup below still needs one.
  input.password.clear();
  input.sync_token.clear();
  input.sync_totp_code.clear();
  input.remote_totp_code.clear();
  if (done) return {};
  // The steps may fail after the answer has been filled, for example at the last throttle lock.
  // Wiping it keeps vault contents out of a failed call.
  wipe(answer);
  OpenFailure failure = std::move(done).error();
  if (failure.forget_device) {
    // Best effort: the answer is the refusal either way.
    const std::string vault_id(trim_white_space(input.vault_id));
    (void)remove_local_device_credential(vault_id);
    (void)clear_device_sync_material(vault_id);
  }
  // A lock asked meanwhile ended the wait: the vault stays locked.
  if (lock_asked_since_start(state)) return fail(vault_not_unlocked_error());
  return fail(classify_remote_unlock_error(failure.text));
}

Status restore_remote_server_vault(VaultState& state, RemoteRestoreInput input,
                                   std::string& answer) {
  // Same frame as the temporary open, with one difference: a refusal by the service does not
  // remove the device credential or the sync material here.
  auto done = restore_server_vault_steps(state, input, answer);
  input.password.clear();
  input.sync_totp_code.clear();
  input.remote_totp_code.clear();
  if (done) return {};
  wipe(answer);
  // A lock asked meanwhile ended the wait: nothing was opened.
  if (lock_asked_since_start(state)) return fail(vault_not_unlocked_error());
  return fail(classify_remote_restore_error(done.error()));
}

// The caller passes the vault's earlier `automatic` value separately because the one inside
// `settings` is overwritten. The default backup is enabled after the assignment, so it works on a
// document that already has the new settings.
void adopt_restored_sync_settings(VaultData& data, ServerSyncSettings settings, bool automatic) {
  settings.automatic = automatic;
  data.server_sync = std::move(settings);
  if (automatic) enable_default_remote_backup(data);
}

}  // namespace quillmar
