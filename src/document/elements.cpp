/*
 * Builds default elements stamped with the current time; apart from the login entry, their own ids
 * stay empty for the caller to fill.
 */
#include "document/elements.h"

#include <chrono>

#include "common/ids.h"
#include "common/time.h"

namespace quillmar {
namespace {

// A default value whose two time stamps come from one clock reading.
template <class T>
T stamped_now() {
  T value;
  value.created_at = now_rfc3339();
  value.updated_at = value.created_at;
  return value;
}

}  // namespace

Record Record::make_default() { return stamped_now<Record>(); }

VaultDraft VaultDraft::make_default() { return stamped_now<VaultDraft>(); }

Reminder Reminder::make_default() { return stamped_now<Reminder>(); }

RecycleBinEntry RecycleBinEntry::make_default() {
  RecycleBinEntry entry;
  // The record takes its own clock reading first, so its stamps can be slightly earlier than
  // deleted_at.
  entry.record = Record::make_default();
  entry.deleted_at = now_rfc3339_nanos();
  // 2,592,000 seconds are 30 days of 86,400; the seconds form drops the fraction that deleted_at
  // keeps.
  entry.purge_at =
      format_rfc3339(utc_now() + std::chrono::duration_cast<Nanos>(
                                     std::chrono::seconds(kRecycleBinRetentionSeconds)));
  return entry;
}

LoginHistoryEntry LoginHistoryEntry::make_default() {
  LoginHistoryEntry entry;
  entry.id = new_uuid_v4();
  entry.occurred_at = now_rfc3339();
  return entry;
}

}  // namespace quillmar
