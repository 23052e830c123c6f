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
#include "import_export/packed_rows.h"
#include "import_export/plan.h"

namespace quillmar {

struct AppliedImport {
  // The changed copy; wiped when dropped.
  WipingVaultData data;
  // What the application did, row by row: a row that matched a record made
  // from an earlier row of the file counts as that duplicate.
  ImportPlan plan;
};

// How a run reads its rows. From `from_rows` rows on, a block of `block_rows`
// at a time is read ahead in pieces on threads (each row unpacked, its target
// chosen, its lookup keys made) while the rows of the block before are built
// and applied; fewer rows are read one at a time as each is applied. Either
// way each row is built and applied in order, as it would be one at a time,
// so the outcome is the same.
struct RowBuilding {
  std::size_t from_rows = 4096;
  std::size_t block_rows = 2048;
  // Told the rows passed so far after each block (every kRowsBetweenReports
  // rows when read one at a time), with `on_rows_context`; false stops the
  // run with "import_cancelled".
  bool (*on_rows)(void* context, std::size_t rows_done) = nullptr;
  void* on_rows_context = nullptr;
};

inline constexpr std::size_t kRowsBetweenReports = 512;
inline constexpr std::string_view kImportCancelled = "import_cancelled";

// The request checked, then every valid row applied to a copy of `vault`, in
// order, each matched against the copy as it stands (the records of earlier
// rows included): the changed copy and its plan, or an error text. A merge
// that has a conflict or would change a sensitive value is not applied and
// makes the plan not ready. The caller's document and session stay as they are.
Result<AppliedImport> run_import_plan(const ImportSession& session, const VaultData& vault,
                                      const ImportPlanRequest& request,
                                      const RowBuilding& building = {});

// run_import_plan, refused with
// "import_sensitive_conflict_requires_explicit_action" when its plan is not ready.
Result<AppliedImport> apply_import_plan(const ImportSession& session, const VaultData& vault,
                                        const ImportPlanRequest& request,
                                        const RowBuilding& building = {});
// The same for a session whose rows are packed apart (its own left empty):
// each row is unpacked only while it is built and applied.
Result<AppliedImport> apply_import_plan(const ImportSession& session, const PackedImportRows& rows,
                                        const VaultData& vault, const ImportPlanRequest& request,
                                        const RowBuilding& building = {});

// A field key made of a source field name: its first 80 characters, ASCII
// letters lowered, letters, digits and their marks of every script kept as
// written, every other character "_". So "工号" and "部门" stay apart.
std::string import_field_key(std::string_view name);

// An imported custom field is stored under this prefix and its key form; the
// record's field under kImportFieldLabelsKey maps each such key to the source
// name as written (a compact JSON object), for the page's labels.
inline constexpr std::string_view kImportFieldPrefix = "import_";
// The prefix of the key a secret value moves to when the key it came under is
// not sensitive in the record's template.
inline constexpr std::string_view kSecretFieldPrefix = "import_secret_";
inline constexpr std::string_view kImportFieldLabelsKey = "import_field_labels";

// Sets `key` to `value` unless the value is empty.
void insert_non_empty_field(RecordFields& fields, std::string_view key, std::string_view value);

// Whether a merge may not change a differing value under this key: it
// contains "password", "secret", "totp", "otp", "private_key", "mnemonic",
// "cvv", "card_number", "recovery", "passphrase" or "license_key".
bool is_sensitive_import_key(std::string_view key);

// Every record has a unique non-empty id ("import_record_id_duplicate"), a
// title, and a known category, template and project if any
// ("import_candidate_invalid").
Status validate_import_records(const VaultData& data);
// The same rules read straight from a document's JSON text, without building
// the document: only the records' ids, titles, categories, templates and
// projects and the lists' ids are kept. Answers the number of records, or
// "import_post_write_data_invalid" for text that is no such document, or the
// error of validate_import_records.
Result<std::size_t> validate_import_records_text(std::string_view text);

}  // namespace quillmar
