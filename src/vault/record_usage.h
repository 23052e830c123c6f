// How often each record was opened on this device, kept in the secure store
// beside the vault rather than in it: opening a record never saves the vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "common/secret.h"
#include "document/elements.h"
#include "storage/session.h"
#include "vault/record_views.h"

namespace quillmar {

// Family prefix of the usage item; the vault id's sha256_hex follows.
inline constexpr std::string_view kRecordUsagePrefix = "record-usage:";
inline constexpr std::string_view kRecordUsageStoreFailed = "record_usage_secure_store_failed";

struct LocalRecordUsageState {
  std::string vault_id;
  RecordViewCounts view_counts;

  bool operator==(const LocalRecordUsageState&) const = default;
};

// The counts stored for the vault; nothing for a blank id (the store is not
// read) or when no item exists. "record_usage_secure_store_failed" when the
// item cannot be read or parsed, or belongs to another vault.
Result<std::optional<LocalRecordUsageState>> load_record_usage(std::string_view vault_id);

// Compact JSON of the stored form, in wiping memory: "vault_id", then "view_counts".
SecretString record_usage_json(const LocalRecordUsageState& state);

// The increment_record_view_count command body. Holds the session lock only
// to find and mask the record; the store is read and written after its
// release. Answers the masked record showing the new device-local count.
Result<Record> increment_record_view_count(Guarded<SessionSlot>& session,
                                           std::string_view record_id);

}  // namespace quillmar
