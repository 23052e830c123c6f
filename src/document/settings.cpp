/*
 * Ties each settings record to its JSON keys through one Describe table per type, and adjusts two
 * of the records in place. The stored-type macros and the hand-written functions of
 * ServerSyncCredentialEnvelope sit below the tables, because a template specialization has to be
 * declared before the first use that would instantiate it. The envelope differs from the rest: it
 * reads and writes itself and wipes its tokens when destroyed. The two helpers at the end work on
 * a record already in memory and touch no JSON.
 */
#include "document/settings.h"

#include <algorithm>

#include "common/json/codec.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"

namespace quillmar::json {

// The key strings are the stored format, separate from the member names: a member can be renamed
// freely, but a changed key no longer matches documents already written.
template <>
struct Describe<ServerSyncSettings> {
  using T = ServerSyncSettings;
  static constexpr std::string_view name = "struct ServerSyncSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("automatic", &T::automatic),
      field("server_url", &T::server_url),
      // Kept in memory for this run only; never written back.
      field("sync_token", &T::sync_token, never_written<std::string>),
      field("backup_upload_token", &T::backup_upload_token),
      field("device_sync_token", &T::device_sync_token), field("account_id", &T::account_id),
      field("vault_id", &T::vault_id), field("totp_bound", &T::totp_bound),
      field("remote_version", &T::remote_version), field("remote_hash", &T::remote_hash),
      field("last_sync_at", &T::last_sync_at), field("last_sync_hash", &T::last_sync_hash),
      field("status", &T::status));
};

template <>
struct Describe<RemoteUnlockSettings> {
  using T = RemoteUnlockSettings;
  static constexpr std::string_view name = "struct RemoteUnlockSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("server_url", &T::server_url),
      field("account_id", &T::account_id), field("vault_id", &T::vault_id),
      field("device_binding_required", &T::device_binding_required),
      field("device_id", &T::device_id), field("device_name", &T::device_name),
      field("device_public_key", &T::device_public_key),
      field("server_share_version", &T::server_share_version), field("status", &T::status),
      field("bound_at", &T::bound_at), field("last_verified_at", &T::last_verified_at));
};

// The table sets no ranges, so a zero interval or an odd trigger is a matter for
// normalize_backup_target.
template <>
struct Describe<BackupAutomationTarget> {
  using T = BackupAutomationTarget;
  static constexpr std::string_view name = "struct BackupAutomationTarget";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("automatic", &T::automatic),
      field("trigger", &T::trigger), field("interval_minutes", &T::interval_minutes),
      field("keep_latest", &T::keep_latest), field("backup_dir", &T::backup_dir),
      field("last_backup_at", &T::last_backup_at), field("pending", &T::pending));
};

template <>
struct Describe<BackupAutomationSettings> {
  using T = BackupAutomationSettings;
  static constexpr std::string_view name = "struct BackupAutomationSettings";
  static constexpr auto fields =
      std::make_tuple(field("local", &T::local), field("remote", &T::remote));
};

template <>
struct Describe<AppLockSettings> {
  using T = AppLockSettings;
  static constexpr std::string_view name = "struct AppLockSettings";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled),
                      field("password_hash", &T::password_hash, omit_empty<std::string>));
};

template <>
struct Describe<NotificationSettings> {
  using T = NotificationSettings;
  static constexpr std::string_view name = "struct NotificationSettings";
  static constexpr auto fields =
      std::make_tuple(field("telegram_enabled", &T::telegram_enabled),
                      field("telegram_bot_token", &T::telegram_bot_token),
                      field("telegram_chat_id", &T::telegram_chat_id),
                      field("telegram_message_safe_mode", &T::telegram_message_safe_mode));
};

template <>
struct Describe<AppleSyncSettings> {
  using T = AppleSyncSettings;
  static constexpr std::string_view name = "struct AppleSyncSettings";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled), field("last_sync_at", &T::last_sync_at),
                      field("status", &T::status), field("pending", &T::pending));
};

template <>
struct Describe<ServerSyncCredentialEnvelope> {
  using T = ServerSyncCredentialEnvelope;
  static constexpr std::string_view name = "struct ServerSyncCredentialEnvelope";
  static constexpr auto fields =
      std::make_tuple(field("backup_upload_token", &T::backup_upload_token),
                      field("device_sync_token", &T::device_sync_token));
};

}  // namespace quillmar::json

namespace quillmar {

// Declaring a destructor suppresses the implicit move operations, so moving an envelope copies
// both strings. Each such copy wipes its own tokens here when it goes.
ServerSyncCredentialEnvelope::~ServerSyncCredentialEnvelope() {
  wipe(backup_upload_token);
  wipe(device_sync_token);
}

Result<ServerSyncCredentialEnvelope> ServerSyncCredentialEnvelope::from_json_bytes(
    std::string_view bytes) {
  // A pair that was read in full is still turned down when finish fails, so the order is read
  // first, then finish; the pair dropped on that path is wiped by its destructor.
  json::Reader reader(bytes);
  auto pair = read_json(reader);
  if (!pair) return pair;
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return pair;
}

Result<ServerSyncCredentialEnvelope> ServerSyncCredentialEnvelope::read_json(json::Reader& reader) {
  // An object only: the service answers one, and the item is written as one.
  if (reader.peek() != json::Token::kObject) return fail(reader.invalid_type("an object"));
  // Starts with both tokens empty. If read_struct fails part way, a token already read goes with
  // this local and is wiped.
  ServerSyncCredentialEnvelope pair;
  if (auto s = json::read_struct(reader, pair); !s) return Err{std::move(s).error()};
  return pair;
}

// The tokens land in the caller's buffer as plain text, which the envelope's destructor does not
// reach.
void ServerSyncCredentialEnvelope::write_json(std::string& out) const {
  json::write_struct(out, *this);
}

// ServerSyncCredentialEnvelope is absent here because its functions are written out above.
QUILLMAR_JSON_DEFINE_STORED_TYPE(ServerSyncSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(RemoteUnlockSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(BackupAutomationTarget)
QUILLMAR_JSON_DEFINE_STORED_TYPE(BackupAutomationSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(AppLockSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(NotificationSettings)
QUILLMAR_JSON_DEFINE_STORED_TYPE(AppleSyncSettings)

}  // namespace quillmar

namespace quillmar {

// Running it again on its own result changes nothing, so it can be applied to a record at any
// time.
void normalize_backup_target(BackupAutomationTarget& target) {
  // The match is exact: "interval" stays, while "Interval" or an empty text becomes "on_change".
  if (target.trigger != "interval") target.trigger = "on_change";
  // Just zero is replaced; 1 minute stays 1, and there is no upper bound.
  if (target.interval_minutes == 0) target.interval_minutes = 60;
  // Zero means the default here, not "keep none", and is replaced before the cap: 0 gives 30, 250
  // gives 100, and 1 to 100 stay.
  if (target.keep_latest == 0) target.keep_latest = 30;
  target.keep_latest = std::min<std::uint32_t>(target.keep_latest, 100);
  // The trimmed result is made into a string of its own before it replaces the text it was taken
  // from.
  target.backup_dir = std::string(trim_white_space(target.backup_dir));
}

}  // namespace quillmar

namespace quillmar {

// Overwrites the record it is given, so it must get a copy for display, not the stored one.
void cap_shown_sync_times(ServerSyncSettings& shown) {
  // One clock reading serves both fields, so two capped times come out equal.
  const TimePoint now = utc_now();
  for (std::string* time : {&shown.last_sync_at, &shown.remote_version}) {
    const auto when = parse_rfc3339(*time);
    // Text that does not parse as a time, such as an empty one or a version that is no time, is
    // left alone. With now at 10:00, a 10:05 becomes 10:00, while 09:55 keeps its exact text.
    if (when && *when > now) *time = format_rfc3339(now);
  }
}

}  // namespace quillmar
