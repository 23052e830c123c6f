// The unlock history of this device: entries recorded by local unlocks, the
// device-local copy of the list in the secure store (which wins over the
// vault file's copy), and how this device names itself to other parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_version.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/time.h"
#include "document/vault_data.h"
#include "storage/session.h"

namespace quillmar {

// Family prefix of the device-local history item; the vault id's sha256_hex follows.
inline constexpr std::string_view kLocalLoginHistoryPrefix = "local-login-history:";
// The one failure text of every store or read of the device-local history.
inline constexpr std::string_view kLocalAuditStoreFailed = "local_audit_secure_store_failed";
// Entries kept after a local attempt is recorded.
inline constexpr std::size_t kLocalLoginHistoryLimit = 1000;

struct LocalDeviceInfo {
  std::string device_name;
  std::string device_model;
  std::string platform;
  std::string app_version;

  bool operator==(const LocalDeviceInfo&) const = default;
};

// Puts one local attempt at the front of the document's history and keeps
// the newest 1000. Auth modes used: "master", "app_lock"; failure code
// "invalid_secondary_password" or empty. Cannot fail.
void record_local_login_attempt(VaultData& data, std::string_view auth_mode, bool success,
                                std::string_view failure_code);

// How far past this device's now a stamp may lie: other computers' clocks
// run a little ahead.
inline constexpr std::chrono::minutes kLoginHistoryClockSkew{10};

// Orders the history newest first by the instant each stamp names, not by
// its text; equal instants keep their order. A stamp that does not parse, or
// one later than `latest`, names no real time and goes below every dated one.
void sort_login_history_newest_first(std::vector<LoginHistoryEntry>& history, TimePoint latest);

// Writes the device-local copy for `vault_id` ("[]" for an empty list).
// "local_audit_secure_store_failed" on any failure.
Status store_local_login_history(std::string_view vault_id,
                                 const std::vector<LoginHistoryEntry>& entries);

// Makes the device-local copy the document's list; with no copy yet, stores
// the document's list (when not empty) as the first copy. Run by the unlock
// paths after normalisation and the drafts, before recording the attempt.
// "local_audit_secure_store_failed" on any failure, which fails the unlock.
Status load_local_login_history(VaultData& data);
// The device-local copy for `vault_id`, nothing without one, or
// "local_audit_secure_store_failed".
Result<std::optional<std::vector<LoginHistoryEntry>>> read_local_login_history(
    std::string_view vault_id);
// load_local_login_history with the copy already read.
Status load_local_login_history(VaultData& data,
                                Result<std::optional<std::vector<LoginHistoryEntry>>> stored);
// The list's text as store_local_login_history stores it, and its storing
// (the text is wiped either way), for a caller that stores it on a thread of
// its own.
SecretString local_login_history_json(const std::vector<LoginHistoryEntry>& entries);
Status store_local_login_history_json(std::string_view vault_id, SecretString& json);

// The clear_login_history command body: empties the list and stores "[]".
// The vault file is not saved: it never carries the history.
Status clear_login_history(SessionSlot& slot);

// The device name when no name can be found.
inline constexpr std::string_view kUnnamedDevice = "Linux device";

// "COMPUTERNAME", else "HOSTNAME", trimmed; when neither gives a name (a
// blank COMPUTERNAME included), the system's host name; else "Linux device".
std::string local_device_name();

// This computer as the device lists show it: the name, the architecture
// and the system ("Linux") from uname.
LocalDeviceInfo local_device_info();

}  // namespace quillmar
