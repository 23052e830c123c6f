// Brings a vault document from any source into the shape the program relies
// on, and the deletion markers (tombstones) of elements deleted for good.
// Free functions rather than members: VaultData belongs to the document library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "document/vault_data.h"

namespace quillmar {

// Where records of the old layout go, looked up once per document.
struct LegacyRecordTargets {
  std::string website_category_id;
  std::string website_template_id;
  std::string server_category_id;
  std::string server_template_id;
  std::string other_category_id;
  std::string free_text_template_id;
};

// Identifiers, time stamps, built-in categories and templates, setting ranges,
// orderings, the legacy record migration, the login history trim and the
// tombstones. Reads the clock; never fails. Expired recycle-bin entries stay:
// the unlock purges them (sync_merge/recycle_purge.h).
void normalize_vault(VaultData& data);

// The first category/template of each wanted name/type, else the first of the
// list, else empty.
LegacyRecordTargets legacy_record_targets(const VaultData& data);

// Stamps a record and migrates the old username/url/secret/notes layout into
// the template-and-fields form.
void normalize_record(Record& record, const LegacyRecordTargets& targets);

// The purge time of a recycle-bin entry deleted at `deleted`: 30 days later,
// saturating at the end of the representable range.
std::string purge_time_after(TimePoint deleted);

// Adds or refreshes the tombstone of one deleted element; an empty id does nothing.
void record_sync_tombstone(VaultData& data, std::string_view kind, std::string_view id);

// Drops blank entries, keeps the latest per (kind, id) and sorts by kind, id, time.
void normalize_sync_tombstones(std::vector<SyncTombstone>& tombstones);

// Ordered, renumbered fields with clean keys; fields without a key or label go.
std::vector<TemplateField> normalize_template_fields(std::vector<TemplateField> fields);

// The field key as stored: trimmed, lower-case ASCII letters, digits and "_".
std::string normalize_template_field_key(std::string_view key);

// The number N of a field key "field_N" (N decimal digits, no sign), else 0.
std::uint64_t field_key_number(std::string_view key);

// The second and later fields sharing a key get "field_<n+1>", n the highest of
// `floor` and every number already in use; answers (shared key, new key) pairs
// in field order.
std::vector<std::pair<std::string, std::string>> rename_duplicate_field_keys(
    std::vector<TemplateField>& fields, std::uint64_t floor = 0);

// A template holding two fields with one key gets a new key for the later
// field (above every "field_N" its records, binned records and drafts hold);
// each record, binned record and draft of it with a value under the shared key
// keeps that value and gets a copy under the new key. Where the shared key was
// secret (by its key, or by the flag or password type of any field holding
// it), every field that holds the value after the split is marked sensitive,
// so no copy shows in clear.
void repair_duplicate_template_keys(VaultData& data);

// Numbers all-zero projects in their order, then sorts them stably by sort order.
void normalize_project_order(std::vector<Project>& projects);

}  // namespace quillmar
