// The page's read-only views of records: masked lists with this device's
// view counts, the record for the editor, and one secret value at a time.
// None of them changes or saves the vault.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"
#include "vault/record_usage.h"

namespace quillmar {

// The masked vault view with the device-local view counts.
Result<VaultData> get_vault_data(SessionSlot& slot);
// get_vault_data's answer, appended to `out` as compact JSON.
Status write_vault_data(SessionSlot& slot, std::string& out);
// The same with the session's device-local counts already read
// (load_record_usage of its vault id).
Status write_vault_data(SessionSlot& slot, std::string& out,
                        const Result<std::optional<LocalRecordUsageState>>& usage);
// Every record, masked, with the device-local view counts.
Result<std::vector<Record>> get_records(SessionSlot& slot);
// The matching records, masked, with the device-local view counts.
Result<std::vector<Record>> search_records(SessionSlot& slot, std::string_view keyword);
// The stored record with its secrets and the document's view count; "记录不存在".
Result<Record> get_record_for_edit(SessionSlot& slot, std::string_view record_id);
// One sensitive value of a live record; "记录不存在" or "字段不是敏感字段".
Result<std::string> reveal_sensitive_field(SessionSlot& slot, std::string_view record_id,
                                           std::string_view field_key);
// The same lookup as reveal_sensitive_field, for a copy: the shell puts the
// value on the clipboard itself and answers the page without it.
Result<std::string> copy_sensitive_field(SessionSlot& slot, std::string_view record_id,
                                         std::string_view field_key);

}  // namespace quillmar
