#include "import_export/apply.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "import_export/apply_steps.h"
#include "import_export/lookups.h"
#include "import_export/packed_rows.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

using import_steps::build_record;
using import_steps::drop_record;
using import_steps::kSensitiveConflict;
using import_steps::merge_into;
using import_steps::TargetChooser;

constexpr std::string_view kDuplicateChanged = "import_duplicate_changed";

// run_import_plan over `count` rows, row i read as `row_at(i)`, once each
// and in order.
using RowAt = std::function<const NormalizedImportRecord&(std::size_t)>;

Result<AppliedImport> run_plan_over(const ImportSession& session, std::size_t count,
                                    const RowAt& row_at, const VaultData& vault,
                                    const ImportPlanRequest& request) {
  if (auto checked = check_import_request(session, vault, request); !checked) {
    return Err{std::move(checked).error()};
  }
  AppliedImport applied{WipingVaultData(vault), {}};
  ImportPlan& plan = applied.plan;
  plan.session_id = session.session_id;
  plan.source_label = std::string(session.source.display_name());
  plan.original_count = count;
  const std::vector<std::size_t> invalid = invalid_record_positions(session.issues, count);
  plan.invalid_count = invalid.size();
  plan.candidate_count =
      plan.original_count > plan.invalid_count ? plan.original_count - plan.invalid_count : 0;

  VaultData& copy = applied.data;
  std::vector<Record>& records = copy.records;
  const std::size_t rows_from = records.size();
  records.reserve(records.size() + count);
  DuplicateIndex index(records, /*appended_are_rows=*/true);
  index.reserve(records.size() + count);
  // The row each record of this run was last made from, by its position.
  std::vector<std::size_t> row_of;
  // The first row that matched each vault record, by the record's position:
  // a later row of the same record repeats it within the file.
  std::unordered_map<std::size_t, std::size_t> first_row_of;
  TargetChooser chooser(copy, request);
  const DuplicateActions actions(request);
  UuidBatch ids;
  const auto append = [&](Record&& record, std::size_t row) {
    records.push_back(std::move(record));
    index.add_appended();
    row_of.push_back(row);
  };

  auto next_invalid = invalid.begin();
  for (std::size_t i = 0; i < count; ++i) {
    if (next_invalid != invalid.end() && *next_invalid == i) {
      ++next_invalid;
      continue;
    }
    const NormalizedImportRecord& imported = row_at(i);
    auto candidate = index.match(i, imported, session.file_hash);
    auto target = chooser.choose(imported);
    if (!target) return Err{std::move(target).error()};
    Record built = build_record(imported, **target, session, request, copy.templates, ids);
    if (!candidate) {
      append(std::move(built), i);
      ++plan.create_count;
      continue;
    }

    const auto position = index.find_id(candidate->existing_record_id);
    if (!position) {
      drop_record(built);
      return fail(std::string(kDuplicateChanged));
    }
    // A record of this run has no lasting id yet: its row names it.
    if (*position >= rows_from) {
      candidate->existing_import_index = row_of[*position - rows_from];
      candidate->existing_record_id.clear();
    } else if (const auto [first, added] = first_row_of.try_emplace(*position, i); !added) {
      candidate->repeats_import_index = first->second;
    }
    const std::optional<DuplicateAction> chosen = actions.for_candidate(*candidate);
    const bool conflict = has_sensitive_conflict(*candidate);
    plan.duplicates.push_back(std::move(*candidate));
    Record& existing = records[*position];
    // Waiting for the user's choice: kept out of the copy, counted as such,
    // and the plan is not ready until the user decides.
    if (!chosen) {
      plan.ready = false;
      ++plan.undecided_count;
      drop_record(built);
      continue;
    }
    switch (*chosen) {
      case DuplicateAction::skip:
        drop_record(built);
        ++plan.skip_count;
        break;
      case DuplicateAction::keep_both:
        append(std::move(built), i);
        ++plan.keep_both_count;
        break;
      case DuplicateAction::overwrite:
        built.id = existing.id;
        built.created_at = existing.created_at;
        drop_record(existing);
        existing = std::move(built);
        drop_record(built);
        if (*position >= rows_from) row_of[*position - rows_from] = i;
        index.refresh(*position);
        ++plan.overwrite_count;
        break;
      case DuplicateAction::merge:
        ++plan.merge_count;
        // A conflict the user must decide, or a sensitive value a merge may
        // not change: the plan is not ready, and the record stays as it was.
        if (conflict || !merge_into(existing, built)) {
          plan.ready = false;
        } else {
          index.refresh(*position);
        }
        drop_record(built);
        break;
    }
  }
  plan.duplicate_count = plan.duplicates.size();
  plan.warning_count = session.issues.size() + (plan.ready ? 0 : 1);

  normalize_vault(copy);
  if (auto s = validate_import_records(copy); !s) return Err{std::move(s).error()};
  return applied;
}

}  // namespace

Result<AppliedImport> run_import_plan(const ImportSession& session, const VaultData& vault,
                                      const ImportPlanRequest& request) {
  const auto row_at = [&](std::size_t i) -> const NormalizedImportRecord& {
    return session.records[i];
  };
  return run_plan_over(session, session.records.size(), row_at, vault, request);
}

Result<AppliedImport> apply_import_plan(const ImportSession& session, const VaultData& vault,
                                        const ImportPlanRequest& request) {
  auto applied = run_import_plan(session, vault, request);
  if (applied && !applied->plan.ready) return fail(std::string(kSensitiveConflict));
  return applied;
}

Result<AppliedImport> apply_import_plan(const ImportSession& session, const PackedImportRows& rows,
                                        const VaultData& vault, const ImportPlanRequest& request) {
  PackedImportRows::Cursor cursor(rows);
  const auto row_at = [&](std::size_t i) -> const NormalizedImportRecord& { return cursor.at(i); };
  auto applied = run_plan_over(session, rows.size(), row_at, vault, request);
  if (applied && !applied->plan.ready) return fail(std::string(kSensitiveConflict));
  return applied;
}

}  // namespace quillmar
