// What the page may see of records, drafts and the whole document: sensitive
// field values are replaced by the empty text plus a presence marker. Nothing
// here changes the document. The device-local view counts are passed in by
// the caller, who reads them from the secure store.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"

namespace quillmar {

// Marks, in a masked field map, a sensitive field that holds a non-blank value.
inline constexpr std::string_view kSecretFieldPresentPrefix = "__quillmar_secret_field_present__:";

// Record id -> number of openings on this device.
using RecordViewCounts = std::map<std::string, std::uint64_t>;

// The key, lower-cased, contains one of the fifteen secret words ("totp" among them).
bool is_sensitive_field_key(std::string_view key);

// The key rule, else the flag of the first field with this key in the first
// template with this id.
bool is_sensitive_field(const std::vector<Template>& templates, std::string_view template_id,
                        std::string_view key);

// is_sensitive_field, or a mark of the record itself: the content of a note
// whose "sensitive_content" is "true", or a field beyond the template that
// keeps a provenance stamp (a secret that left its template on a change).
bool is_sensitive_record_field(const std::vector<Template>& templates, const Record& record,
                               std::string_view key);

Record mask_record_secrets(const std::vector<Template>& templates, const Record& record);

// Masked copies in the given order; a record with an entry in `view_counts`
// shows that count. Null counts (nothing stored, or unreadable) keep the
// document's counts.
std::vector<Record> records_for_display(const VaultData& data, const std::vector<Record>& records,
                                        const RecordViewCounts* view_counts = nullptr);

// A copy of the document safe to hand to the page: records, recycle bin and
// drafts masked, tokens, app-lock hash and breach API key emptied.
VaultData masked_vault_data(const VaultData& data, const RecordViewCounts* view_counts = nullptr);

// Appends masked_vault_data(data, view_counts)'s compact JSON byte for byte,
// written from the document itself: the page's answer without the copy.
void write_masked_vault_data(std::string& out, const VaultData& data,
                             const RecordViewCounts* view_counts = nullptr);

// The same view with only the records at `record_indices` (in that order)
// in its list and without the field stamps, which the page does not read:
// what a page holding the rest of the view needs.
void write_masked_vault_part(std::string& out, const VaultData& data,
                             std::span<const std::size_t> record_indices,
                             const RecordViewCounts* view_counts = nullptr);

// Records whose title, a tag or a field value not secret by key nor by the
// record's own marks (is_sensitive_record_field) contains the
// trimmed, lower-cased keyword (all records for a blank one), masked.
std::vector<Record> search_records(const VaultData& data, std::string_view keyword,
                                   const RecordViewCounts* view_counts = nullptr);

// The stored record, unmasked; "记录不存在" when no live record has the id.
Result<Record> record_for_edit(const VaultData& data, std::string_view record_id);

// The stored value of one sensitive field of a live record (empty when the
// record lacks it); "记录不存在" or "字段不是敏感字段".
Result<std::string> sensitive_field_value(const VaultData& data, std::string_view record_id,
                                          std::string_view field_key);

}  // namespace quillmar
