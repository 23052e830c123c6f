// Per-feature settings records stored in the vault document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/stored.h"
#include "common/result.h"

namespace quillmar {

// The hosted sync service. sync_token is read but never written.
struct ServerSyncSettings {
  bool enabled = false;
  bool automatic = false;
  std::string server_url;
  std::string sync_token;
  std::string backup_upload_token;
  std::string device_sync_token;
  std::string account_id;
  std::string vault_id;
  bool totp_bound = false;
  std::string remote_version;
  std::string remote_hash;
  std::string last_sync_at;
  std::string last_sync_hash;
  std::string status = "not_configured";

  QUILLMAR_JSON_STORED_TYPE(ServerSyncSettings);
  bool operator==(const ServerSyncSettings&) const = default;
};

// The exchange record as this device shows it: `last_sync_at` and a
// `remote_version` that is a time, recorded while a clock ran ahead, show
// as now, so that nothing shown lies in the future once the clock is right.
// The stored record keeps what was recorded.
void cap_shown_sync_times(ServerSyncSettings& shown);

// The token pair the hosted sync service issues to a device, as it answers
// and as this device keeps it in the secure store; wiped when dropped.
struct ServerSyncCredentialEnvelope {
  std::string backup_upload_token;
  std::string device_sync_token;

  ~ServerSyncCredentialEnvelope();

  // Both keys optional text; a repeated key or another type is an error.
  static Result<ServerSyncCredentialEnvelope> from_json_bytes(std::string_view bytes);
  // One object from the reader, which the caller finishes.
  static Result<ServerSyncCredentialEnvelope> read_json(json::Reader& reader);
  // The compact object, both keys in this order.
  void write_json(std::string& out) const;
};

// The remote-unlock service and the device bound to it.
struct RemoteUnlockSettings {
  bool enabled = false;
  std::string server_url;
  std::string account_id;
  std::string vault_id;
  bool device_binding_required = false;
  std::string device_id;
  std::string device_name;
  std::string device_public_key;
  std::uint32_t server_share_version = 0;
  std::string status = "not_configured";
  std::string bound_at;
  std::string last_verified_at;

  QUILLMAR_JSON_STORED_TYPE(RemoteUnlockSettings);
  bool operator==(const RemoteUnlockSettings&) const = default;
};

// One backup destination: local files or hosted backup versions.
struct BackupAutomationTarget {
  bool enabled = false;
  bool automatic = false;
  std::string trigger = "on_change";
  std::uint32_t interval_minutes = 60;
  std::uint32_t keep_latest = 30;
  std::string backup_dir;
  std::string last_backup_at;
  bool pending = false;

  QUILLMAR_JSON_STORED_TYPE(BackupAutomationTarget);
  bool operator==(const BackupAutomationTarget&) const = default;
};

// Trigger, interval, retention and folder of one backup destination back in range.
void normalize_backup_target(BackupAutomationTarget& target);

struct BackupAutomationSettings {
  BackupAutomationTarget local;
  BackupAutomationTarget remote;

  QUILLMAR_JSON_STORED_TYPE(BackupAutomationSettings);
  bool operator==(const BackupAutomationSettings&) const = default;
};

// The app lock; an empty password_hash means none is set and is not written.
struct AppLockSettings {
  bool enabled = false;
  std::string password_hash;

  QUILLMAR_JSON_STORED_TYPE(AppLockSettings);
  bool operator==(const AppLockSettings&) const = default;
};

// Telegram notifications.
struct NotificationSettings {
  bool telegram_enabled = false;
  std::string telegram_bot_token;
  std::string telegram_chat_id;
  bool telegram_message_safe_mode = true;

  QUILLMAR_JSON_STORED_TYPE(NotificationSettings);
  bool operator==(const NotificationSettings&) const = default;
};

// Sync through the cloud-drive folder.
struct AppleSyncSettings {
  bool enabled = false;
  std::string last_sync_at;
  std::string status = "disabled";
  bool pending = false;

  QUILLMAR_JSON_STORED_TYPE(AppleSyncSettings);
  bool operator==(const AppleSyncSettings&) const = default;
};

QUILLMAR_JSON_DECLARE(ServerSyncSettings);
QUILLMAR_JSON_DECLARE(RemoteUnlockSettings);
QUILLMAR_JSON_DECLARE(BackupAutomationTarget);
QUILLMAR_JSON_DECLARE(BackupAutomationSettings);
QUILLMAR_JSON_DECLARE(AppLockSettings);
QUILLMAR_JSON_DECLARE(NotificationSettings);
QUILLMAR_JSON_DECLARE(AppleSyncSettings);

}  // namespace quillmar
