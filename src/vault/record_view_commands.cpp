/*
 * Answers the page's requests for record data from an unlocked session. Each request first passes
 * visible_session and returns its error unchanged. The list views then join the document with this
 * device's stored counts and leave masking to the record view functions, while the editor and
 * single-value requests read the document alone.
 */
#include "vault/record_view_commands.h"

#include <algorithm>
#include <optional>

#include "vault/page_changes.h"
#include "vault/record_usage.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

// This device's counts; a store that cannot be read leaves the document's.
std::optional<RecordViewCounts> stored_view_counts(const VaultData& data) {
  // A failed read and a missing item both end as nullopt, so trouble with the store never fails a
  // view.
  auto usage = load_record_usage(data.vault_id);
  if (!usage || !*usage) return std::nullopt;
  return std::move((*usage)->view_counts);
}

// The pointer borrows from the argument, which must outlive its use; callers therefore keep the
// counts in a local until the view is built.
const RecordViewCounts* counts_or_null(const Result<std::optional<LocalRecordUsageState>>& usage) {
  return usage && *usage ? &(*usage)->view_counts : nullptr;
}

const RecordViewCounts* counts_or_null(const std::optional<RecordViewCounts>& counts) {
  return counts ? &*counts : nullptr;
}

}  // namespace

Result<VaultData> get_vault_data(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  const VaultData& data = (*session)->data;
  const auto counts = stored_view_counts(data);
  return masked_vault_data(data, counts_or_null(counts));
}

namespace {

// The answer is about the size of the document, whose sealed text is base64.
void reserve_answer(const UnlockedVault& vault, std::string& out) {
  const std::size_t sealed =
      std::max(vault.vault_file.data_ciphertext.size(), vault.vault_file.ciphertext.size());
  // Four base64 characters hold three bytes, and an eighth plus 4096 is added as slack: 4,000,000
  // sealed characters reserve 3,504,096 bytes. The masked writer sizes its side buffers from the
  // capacity left in out, so this must run before writing.
  out.reserve(out.size() + sealed / 4 * 3 + sealed / 8 + 4096);
}

}  // namespace

Status write_vault_data(SessionSlot& slot, std::string& out) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  reserve_answer(vault, out);
  note_whole_view(vault);
  const auto counts = stored_view_counts(vault.data);
  write_masked_vault_data(out, vault.data, counts_or_null(counts));
  return {};
}

Status write_vault_data(SessionSlot& slot, std::string& out,
                        const Result<std::optional<LocalRecordUsageState>>& usage) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  reserve_answer(vault, out);
  note_whole_view(vault);
  // A failed or empty usage shows the document's counts, just as when the store is read here.
  write_masked_vault_data(out, vault.data, counts_or_null(usage));
  return {};
}

Result<std::vector<Record>> get_records(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  const VaultData& data = (*session)->data;
  const auto counts = stored_view_counts(data);
  return records_for_display(data, data.records, counts_or_null(counts));
}

Result<std::vector<Record>> search_records(SessionSlot& slot, std::string_view keyword) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  const VaultData& data = (*session)->data;
  const auto counts = stored_view_counts(data);
  // The VaultData argument selects the document search, not this function again. A blank keyword
  // matches every record.
  return search_records(data, keyword, counts_or_null(counts));
}

Result<Record> get_record_for_edit(SessionSlot& slot, std::string_view record_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  return record_for_edit((*session)->data, record_id);
}

Result<std::string> reveal_sensitive_field(SessionSlot& slot, std::string_view record_id,
                                           std::string_view field_key) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  // A field that the masking rules would not hide is refused, even when the record has it.
  return sensitive_field_value((*session)->data, record_id, field_key);
}

Result<std::string> copy_sensitive_field(SessionSlot& slot, std::string_view record_id,
                                         std::string_view field_key) {
  return reveal_sensitive_field(slot, record_id, field_key);
}

}  // namespace quillmar
