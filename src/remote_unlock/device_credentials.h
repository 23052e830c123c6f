// This device's identity per remote-assisted vault: the file
// "remote-unlock-devices.json" (public parts only), the private keys in the
// secure store, the challenge signature and the key proof of signed requests.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/remote_unlock_access.h"

namespace quillmar {

inline constexpr std::string_view kDeviceFileName = "remote-unlock-devices.json";
inline constexpr std::string_view kDeviceKeyItemPrefix = "remote-device-private-key:";

// Failure texts (the Chinese ones are shown to the user as they are).
inline constexpr std::string_view kDeviceDirFailed = "无法创建应用数据目录";
inline constexpr std::string_view kDeviceFileReadFailed = "无法读取本机设备凭据";
inline constexpr std::string_view kDeviceFileUnusable = "本机设备凭据不可用";
inline constexpr std::string_view kDeviceFileWriteFailed = "无法保存本机设备凭据";
inline constexpr std::string_view kDeviceKeyMigrationFailed = "无法迁移本机设备私钥到 Keychain";
// The secure store could not be read: the credential may well be intact.
inline constexpr std::string_view kDeviceKeyReadFailed = "无法读取本机设备私钥";
// The entry's item is missing or not UTF-8.
inline constexpr std::string_view kDeviceKeyUnavailable = "本机设备私钥不可用";
inline constexpr std::string_view kDeviceKeySaveFailed = "无法保存本机设备私钥";
inline constexpr std::string_view kDeviceKeyVerifyFailed = "无法验证本机设备私钥";
inline constexpr std::string_view kNoDeviceCredential = "remote_restore_device_not_authorized";
inline constexpr std::string_view kSigningKeyInvalid = "remote_unlock_device_key_invalid";
inline constexpr std::string_view kSigningChallengeInvalid = "remote_unlock_challenge_invalid";

// The whole device file: vault id (as the caller gave it) to credential.
struct LocalDeviceStore {
  std::map<std::string, LocalDeviceCredential> devices;

  // Strict; an array in field order is taken too; a repeated vault id keeps
  // the later entry. The reader's error ("missing field `devices`",
  // "duplicate field `device_id`", "trailing characters", ...), which
  // read_local_device_store reports as "本机设备凭据不可用".
  static Result<LocalDeviceStore> from_json_bytes(std::string_view bytes);
  // Pretty JSON, two spaces, no final newline.
  std::string write_json_pretty() const;
};

// A new credential with its private key; stores nothing.
LocalDeviceCredential generate_local_device_credential();

// "<app data>/config/remote-unlock-devices.json", the folder created.
// "无法创建应用数据目录".
Result<std::filesystem::path> local_device_store_path();
Result<LocalDeviceStore> read_local_device_store();
// Durable; refuses a store that still holds a private key.
// "无法保存本机设备凭据".
Status write_local_device_store(const LocalDeviceStore& store);

// "remote-device-private-key:" + lower-case hex SHA-256 of the vault id.
std::string device_private_key_item_name(std::string_view vault_id);

// None when this device has no credential for the vault; the credential
// with its private key otherwise. Entries of the older layout (private key
// in the file) move to the secure store on the way.
Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
    std::string_view vault_id);
Status save_local_device_credential(std::string_view vault_id,
                                    const LocalDeviceCredential& credential);
Status remove_local_device_credential(std::string_view vault_id);
// Trimmed id; any failure reads as none.
std::optional<LocalDeviceCredential> local_device_credential_or_none(std::string_view vault_id);
// None: "remote_restore_device_not_authorized".
Result<LocalDeviceCredential> require_local_device_credential(
    std::optional<LocalDeviceCredential> credential);

// Ed25519 over the base64-decoded challenge with the base64 seed; the
// signature in standard base64. "remote_unlock_device_key_invalid",
// "remote_unlock_challenge_invalid".
Result<std::string> sign_remote_unlock_challenge(std::string_view private_key,
                                                 std::string_view challenge);

// The key proof of a signed request (a sorted object).
nlohmann::json authenticated_device_proof_payload(std::string_view device_id,
                                                  std::string_view challenge_id,
                                                  std::string_view device_signature);

}  // namespace quillmar
