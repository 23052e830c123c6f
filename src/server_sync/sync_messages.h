// The messages of the hosted sync service: the upload body and its operation
// ids, every answer record with its strict reader, the two uploads, the
// download of the vault and the checks a downloaded sealed vault must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/settings.h"
#include "server_sync/sync_requests.h"
#include "storage/crypto.h"
#include "storage/vault_file.h"

namespace quillmar {

inline constexpr std::string_view kCiphertextNotBase64 = "服务器返回的密文不是有效 base64";
inline constexpr std::string_view kCiphertextHashMismatch = "服务器密文 hash 校验失败，已拒绝覆盖";
inline constexpr std::string_view kVaultFileUnreadable = "无法读取加密保险箱文件";
inline constexpr std::string_view kSchemaUpgradeConfirmationFailed =
    "sync_schema_upgrade_confirmation_failed";

// Answer records. Every one is a JSON object read strictly: a required key
// missing, a key given twice or a text key holding anything but a string
// fails; `size_bytes` and `deleted` are integers (1.0 fails); other keys are
// ignored. Each from_json_bytes reads one whole answer body.

// The vault or one history version, downloaded.
struct ServerEncryptedVaultDownload {
  std::string ciphertext_base64;
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;  // absent: empty

  static Result<ServerEncryptedVaultDownload> from_json_bytes(std::string_view bytes);
};

// The server's current copy after an upload.
struct ServerEncryptedVaultSummary {
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;  // absent: empty

  static Result<ServerEncryptedVaultSummary> from_json_bytes(std::string_view bytes);
};

// Answer of the vault upload.
struct ServerEncryptedVaultEnvelope {
  ServerEncryptedVaultSummary vault;

  static Result<ServerEncryptedVaultEnvelope> from_json_bytes(std::string_view bytes);
};

// One history version; the page receives it as written here.
struct ServerSyncBackup {
  std::string id;
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string created_at;

  static Result<ServerSyncBackup> from_json_bytes(std::string_view bytes);
  // Compact, keys id, sha256_hash, size_bytes, version_tag, created_at.
  void write_json(std::string& out) const;
};

// Answer of a history upload: the version made and, when the service tells,
// its current copy (absent or null: none).
struct ServerBackupEnvelope {
  ServerSyncBackup backup;
  std::optional<ServerEncryptedVaultSummary> vault;

  static Result<ServerBackupEnvelope> from_json_bytes(std::string_view bytes);
};

// The history, in the service's order.
struct ServerBackupListEnvelope {
  std::vector<ServerSyncBackup> backups;

  static Result<ServerBackupListEnvelope> from_json_bytes(std::string_view bytes);
};

struct ServerDeleteOldBackupsEnvelope {
  std::int64_t deleted = 0;

  static Result<ServerDeleteOldBackupsEnvelope> from_json_bytes(std::string_view bytes);
};

// One vault of an account; the page receives it as written here.
struct RemoteVaultSummary {
  std::string account_id;
  std::string vault_id;
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;

  static Result<RemoteVaultSummary> from_json_bytes(std::string_view bytes);
  // Compact, keys in the order above.
  void write_json(std::string& out) const;
};

// The vaults of an account, in the service's order.
struct RemoteVaultListEnvelope {
  std::vector<RemoteVaultSummary> vaults;

  static Result<RemoteVaultListEnvelope> from_json_bytes(std::string_view bytes);
};

// The body of a failed answer: `error` (absent: empty) and `current_schema`
// (absent or null: none).
struct ServerSyncErrorEnvelope {
  std::string error;
  std::optional<std::uint32_t> current_schema;

  static Result<ServerSyncErrorEnvelope> from_json_bytes(std::string_view bytes);
};

// The error the services name a wrong authenticator code with.
inline constexpr std::string_view kServiceCodeRefused = "verification_failed";

// The `error` a failed answer's body names when that body is the service's
// error object; empty for an empty body, a proxy's page or any other text.
std::string service_error_of(std::string_view body);

// What the caller supplies for either upload.
struct SyncUploadContent {
  // The sealed vault file; public once sealed.
  std::string_view sealed;
  // sha256_hex of `sealed`, as the caller computed it.
  std::string sha256_hash;
  // Of the sealed file (peek_vault_file_version).
  std::uint32_t format_version = 0;
  std::uint64_t generation = 0;
  std::uint64_t security_epoch = 1;
  std::string operation_id;
  bool rekey = false;
  std::uint32_t sync_schema = 0;
};

// The body of both uploads.
struct ServerSyncUploadBody {
  // Present for the vault upload only: the generation it replaces, or null
  // when the caller knows none.
  struct ExpectedGeneration {
    std::optional<std::uint64_t> generation;
  };

  std::string ciphertext_base64;
  std::optional<ExpectedGeneration> expected_previous_generation;
  std::uint32_t format_version = 0;
  std::uint64_t generation = 0;
  std::string operation_id;
  bool rekey = false;
  std::uint64_t security_epoch = 1;
  std::string sha256_hash;
  std::uint32_t sync_schema = 0;
  std::string version_tag;

  // Encodes the sealed bytes and applies the schema rule: with schema 0 the
  // epoch is 1 and rekey false; otherwise an epoch of 0 counts as 1.
  static ServerSyncUploadBody make(const SyncUploadContent& content, std::string version_tag);

  // One compact object, keys in ascending byte order.
  std::string write_json() const;
};

// A fresh UUID v4, or for a rekey the id every retry of it from this device
// repeats; the error of sync_replica_id.
Result<std::string> upload_operation_id(const ServerSyncSettings& settings,
                                        std::uint64_t security_epoch, bool rekey);
// "rekey-" and the first 48 hex digits of sha256_hex("rekey:{account}:{vault}:
// {epoch}:{replica}"), epoch 0 counting as 1.
std::string rekey_operation_id(std::string_view account_id, std::string_view vault_id,
                               std::uint64_t security_epoch, std::string_view replica_id);

// POST of a history version (backup token, or `code` without one).
Result<ServerBackupEnvelope> post_remote_backup(const ServerSyncSettings& settings,
                                                std::string_view code,
                                                const SyncUploadContent& content);

// POST of the vault itself, always with an authenticator code.
Result<ServerEncryptedVaultEnvelope> post_server_vault(
    const ServerSyncSettings& settings, std::string_view code, const SyncUploadContent& content,
    std::optional<std::uint64_t> expected_previous_generation, std::string_view version_tag);

// GET of the vault: by a usable code, else by the device token.
// "device_sync_credential_required", "server_sync_network_unavailable",
// "server_sync_response_invalid", the codes of server_sync_http_error.
Result<ServerEncryptedVaultDownload> fetch_server_vault(const ServerSyncSettings& settings,
                                                        std::string_view code);

// A downloaded sealed vault, checked against the digest the service sent.
struct DecodedServerCiphertext {
  std::vector<unsigned char> bytes;
  std::string sha256_hex;  // lowercase, of `bytes`
};

// Canonical base64 (white space around it allowed), then its digest equal to
// `sha256_hash` ignoring ASCII case.
Result<DecodedServerCiphertext> decode_server_ciphertext(
    const ServerEncryptedVaultDownload& download);

// Lowercase SHA-256 hex of the file; "无法读取加密保险箱文件".
Result<std::string> read_vault_file_sha256(const std::filesystem::path& path);

struct ConfirmedServerSchema {
  ServerEncryptedVaultDownload download;
  std::string sha256_hex;  // of the decoded sealed bytes
};

// Proves that the server copy really is on a newer sync schema: downloads it,
// opens it with the open vault's key (no older generation than `current`)
// and needs a non-zero schema. Any failure:
// "sync_schema_upgrade_confirmation_failed".
Result<ConfirmedServerSchema> confirm_server_schema_upgrade(const ServerSyncSettings& settings,
                                                            const VaultFile& current,
                                                            const SecretKey& key,
                                                            std::string_view code);

}  // namespace quillmar
