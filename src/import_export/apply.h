// Applying an import plan: the pending session's records become new, merged
// or overwritten records of a copy of the vault document. Nothing is stored
// here; execute_import writes, checks and installs the copy.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/vault_data.h"
#include "import_export/model.h"
#include "import_export/plan.h"

namespace quillmar {

// What the application did, row by row: a row that matched a record created
// earlier in the same run and was skipped counts as skipped here, whatever
// the plan said of it.
struct ImportTally {
  std::size_t created = 0;
  std::size_t skipped = 0;
  std::size_t merged = 0;
  std::size_t overwritten = 0;
  std::size_t kept_both = 0;

  std::size_t succeeded() const { return created + merged + overwritten + kept_both; }
};

struct AppliedImport {
  // The changed copy; wiped when dropped.
  WipingVaultData data;
  // Computed against the vault as it was before the import.
  ImportPlan plan;
  ImportTally tally;
};

// The changed copy of `vault`, the plan and the tally, or an error text; the
// caller's document and session are left as they are.
Result<AppliedImport> apply_import_plan(const ImportSession& session, const VaultData& vault,
                                        const ImportPlanRequest& request);

// A field key made of a source field name: its first 80 characters, ASCII
// letters lowered, letters, digits and their marks of every script kept as
// written, every other character "_". So "工号" and "部门" stay apart.
std::string import_field_key(std::string_view name);

// An imported custom field is stored under this prefix and its key form; the
// record's field under kImportFieldLabelsKey maps each such key to the source
// name as written (a compact JSON object), for the page's labels.
inline constexpr std::string_view kImportFieldPrefix = "import_";
inline constexpr std::string_view kImportFieldLabelsKey = "import_field_labels";

// Sets `key` to `value` unless the value is empty.
void insert_non_empty_field(std::map<std::string, std::string>& fields, std::string_view key,
                            std::string_view value);

// Whether a merge may not change a differing value under this key: it
// contains "password", "secret", "totp", "otp", "private_key", "mnemonic",
// "cvv", "card_number" or "recovery".
bool is_sensitive_import_key(std::string_view key);

// Every record has a unique non-empty id ("import_record_id_duplicate"), a
// title, and a known category, template and project if any
// ("import_candidate_invalid").
Status validate_import_records(const VaultData& data);

}  // namespace quillmar
