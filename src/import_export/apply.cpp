#include "import_export/apply.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "common/side_task.h"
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
using import_steps::Target;
using import_steps::TargetChooser;

constexpr std::string_view kDuplicateChanged = "import_duplicate_changed";

// The rows applied to a copy of the vault, one at a time and in order, each
// matched against the copy as it stands (the records of earlier rows
// included): the one place a row's outcome is decided, however its record
// was built.
class RowApplication {
 public:
  RowApplication(const ImportSession& session, std::size_t count, WipingVaultData&& copy,
                 const ImportPlanRequest& request)
      : session_(session),
        applied_{std::move(copy), {}},
        records_(applied_.data.records),
        rows_from_(records_.size()),
        index_(reserved(records_, count), /*appended_are_rows=*/true),
        actions_(request) {
    index_.reserve(records_.size() + count);
    ImportPlan& plan = applied_.plan;
    plan.session_id = session.session_id;
    plan.source_label = std::string(session.source.display_name());
    plan.original_count = count;
    plan.invalid_count = invalid_record_positions(session.issues, count).size();
    plan.candidate_count =
        plan.original_count > plan.invalid_count ? plan.original_count - plan.invalid_count : 0;
  }

  const VaultData& copy() const { return applied_.data; }

  const DuplicateIndex& index() const { return index_; }

  // Row `i`, read as `imported`, whose record is `built`: created, dropped or
  // joined to the record it duplicates, as the request says; the row looked
  // up by `keys` where they were made before. A record kept is moved from
  // `built`; one not kept is left there for the caller to drop.
  Status apply(std::size_t i, const NormalizedImportRecord& imported, Record& built,
               const DuplicateIndex::RowKeys* keys = nullptr) {
    ImportPlan& plan = applied_.plan;
    // With the row's keys made before, the record's are made before the
    // lookup too, so that their table entries are fetched meanwhile.
    std::optional<DuplicateIndex::Keys> filed;
    if (keys) {
      filed = index_.record_keys(built);
      index_.prefetch(*filed);
    }
    auto candidate = keys ? index_.match(i, imported, session_.file_hash, *keys)
                          : index_.match(i, imported, session_.file_hash);
    if (!candidate) {
      append(std::move(built), i, filed);
      ++plan.create_count;
      return {};
    }
    const auto position = index_.find_id(candidate->existing_record_id);
    if (!position) return fail(std::string(kDuplicateChanged));
    // A record of this run has no lasting id yet: its row names it.
    if (*position >= rows_from_) {
      candidate->existing_import_index = row_of_[*position - rows_from_];
      candidate->existing_record_id.clear();
    } else if (const auto [first, added] = first_row_of_.try_emplace(*position, i); !added) {
      candidate->repeats_import_index = first->second;
    }
    const std::optional<DuplicateAction> chosen = actions_.for_candidate(*candidate);
    const bool conflict = has_sensitive_conflict(*candidate);
    plan.duplicates.push_back(std::move(*candidate));
    Record& existing = records_[*position];
    // Waiting for the user's choice: kept out of the copy, counted as such,
    // and the plan is not ready until the user decides.
    if (!chosen) {
      plan.ready = false;
      ++plan.undecided_count;
      return {};
    }
    switch (*chosen) {
      case DuplicateAction::skip:
        ++plan.skip_count;
        break;
      case DuplicateAction::keep_both:
        append(std::move(built), i, filed);
        ++plan.keep_both_count;
        break;
      case DuplicateAction::overwrite:
        built.id = existing.id;
        built.created_at = existing.created_at;
        drop_record(existing);
        existing = std::move(built);
        drop_record(built);
        if (*position >= rows_from_) row_of_[*position - rows_from_] = i;
        index_.refresh(*position);
        ++plan.overwrite_count;
        break;
      case DuplicateAction::merge:
        ++plan.merge_count;
        // A conflict the user must decide, or a sensitive value a merge may
        // not change: the plan is not ready, and the record stays as it was.
        if (conflict || !merge_into(existing, built)) {
          plan.ready = false;
        } else {
          index_.refresh(*position);
        }
        break;
    }
    return {};
  }

  // The copy checked whole, and its plan.
  Result<AppliedImport> finish() && {
    ImportPlan& plan = applied_.plan;
    plan.duplicate_count = plan.duplicates.size();
    plan.warning_count = session_.issues.size() + (plan.ready ? 0 : 1);
    normalize_vault(applied_.data);
    if (auto s = validate_import_records(applied_.data); !s) return Err{std::move(s).error()};
    return std::move(applied_);
  }

 private:
  // The records with room for this run's rows, before the index takes them.
  static const std::vector<Record>& reserved(std::vector<Record>& records, std::size_t rows) {
    records.reserve(records.size() + rows);
    return records;
  }

  void append(Record&& record, std::size_t row, const std::optional<DuplicateIndex::Keys>& keys) {
    records_.push_back(std::move(record));
    if (keys) {
      index_.add_appended(*keys);
    } else {
      index_.add_appended();
    }
    row_of_.push_back(row);
  }

  const ImportSession& session_;
  AppliedImport applied_;
  std::vector<Record>& records_;
  const std::size_t rows_from_;
  DuplicateIndex index_;
  // The row each record of this run was last made from, by its position.
  std::vector<std::size_t> row_of_;
  // The first row that matched each vault record, by the record's position:
  // a later row of the same record repeats it within the file.
  std::unordered_map<std::size_t, std::size_t> first_row_of_;
  const DuplicateActions actions_;
};

// The rows a run reads: row i unpacked into `room` where it must be, and any
// row from any thread.
using RowAt = std::function<const NormalizedImportRecord&(std::size_t, NormalizedImportRecord&)>;

// Each row's record built one at a time, as the row is applied.
// The run's report of the rows passed; false when the caller asked it to stop.
bool rows_done(const RowBuilding& building, std::size_t done) {
  return !building.on_rows || building.on_rows(building.on_rows_context, done);
}

Result<AppliedImport> apply_one_at_a_time(const ImportSession& session, std::size_t count,
                                          const RowAt& row_at, WipingVaultData&& copy,
                                          const ImportPlanRequest& request,
                                          const RowBuilding& building) {
  RowApplication run(session, count, std::move(copy), request);
  TargetChooser chooser(run.copy(), request);
  UuidBatch ids;
  NormalizedImportRecord room;
  const std::vector<std::size_t> invalid = invalid_record_positions(session.issues, count);
  auto next_invalid = invalid.begin();
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kRowsBetweenReports == 0 && i > 0 && !rows_done(building, i)) {
      return fail(std::string(kImportCancelled));
    }
    if (next_invalid != invalid.end() && *next_invalid == i) {
      ++next_invalid;
      continue;
    }
    const NormalizedImportRecord& imported = row_at(i, room);
    auto target = chooser.choose(imported);
    if (!target) return Err{std::move(target).error()};
    Record built = build_record(imported, **target, session, request, run.copy().templates, ids);
    auto applied = run.apply(i, imported, built);
    drop_record(built);
    if (!applied) return Err{std::move(applied).error()};
  }
  if (count > 0 && !rows_done(building, count)) return fail(std::string(kImportCancelled));
  return std::move(run).finish();
}

// One row of a block read ahead: the row as read, where its record goes (or
// the error that choice gave), and the keys it is looked up by.
struct RowReadAhead {
  NormalizedImportRecord room;
  const NormalizedImportRecord* row = nullptr;  // none: an invalid row, passed over
  Result<const Target*> target = static_cast<const Target*>(nullptr);
  DuplicateIndex::RowKeys keys;
};

// Rows read ahead in pieces on threads, a block at a time, while the rows of
// the block before are built and applied in order on the caller's thread:
// each row unpacked, its target chosen and its keys made. That reads only the
// rows, the request, the index's key and the copy's templates and categories,
// which no row changes, so each row gets what it would one at a time. The
// records are built on the caller's thread, in its heap, where the rows
// before them left their room: built on the threads, their heaps' fresh pages
// made the application no faster and every later pass over the records slower.
class RowsReadAhead {
 public:
  static constexpr std::size_t kPieces = 3;

  RowsReadAhead(std::size_t count, const std::vector<std::size_t>& invalid, const RowAt& row_at,
                const VaultData& vault, const ImportPlanRequest& request,
                const DuplicateIndex& index, std::size_t block_rows)
      : count_(count),
        invalid_(invalid),
        row_at_(row_at),
        index_(index),
        block_rows_(std::max<std::size_t>(block_rows, 1)) {
    for (std::vector<RowReadAhead>& block : blocks_) block.resize(std::min(block_rows_, count));
    for (std::size_t k = 0; k < kPieces; ++k) choosers_.emplace_back(vault, request);
  }
  RowsReadAhead(const RowsReadAhead&) = delete;
  RowsReadAhead& operator=(const RowsReadAhead&) = delete;

  std::size_t block_count() const { return (count_ + block_rows_ - 1) / block_rows_; }
  std::size_t first_row(std::size_t b) const { return b * block_rows_; }
  std::size_t rows_in(std::size_t b) const { return std::min(block_rows_, count_ - first_row(b)); }

  // Starts reading block `b` beside the caller.
  void start(std::size_t b) {
    ahead_ = std::make_unique<SideTask>([this, b] { read(b); });
  }
  // Block `b`, started before, once read: its rows from the block's first.
  // What a piece threw is thrown here.
  std::vector<RowReadAhead>& wait(std::size_t b) {
    ahead_.reset();  // joined
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    return blocks_[b % 2];
  }

 private:
  void read(std::size_t b) {
    std::vector<RowReadAhead>& block = blocks_[b % 2];
    const std::size_t from = first_row(b);
    const std::size_t rows = rows_in(b);
    // On the side task's thread: what a piece throws is kept for wait().
    try {
      run_pieces(kPieces, [&](std::size_t k) {
        for (std::size_t j = rows * k / kPieces; j < rows * (k + 1) / kPieces; ++j) {
          RowReadAhead& slot = block[j];
          const std::size_t i = from + j;
          slot.row = nullptr;
          if (std::binary_search(invalid_.begin(), invalid_.end(), i)) continue;
          slot.row = &row_at_(i, slot.room);
          slot.target = choosers_[k].choose(*slot.row);
          if (slot.target) slot.keys = index_.row_keys(*slot.row);
        }
      });
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }

  const std::size_t count_;
  const std::vector<std::size_t>& invalid_;
  const RowAt& row_at_;
  const DuplicateIndex& index_;
  const std::size_t block_rows_;
  std::vector<RowReadAhead> blocks_[2];
  std::deque<TargetChooser> choosers_;  // one per piece
  std::exception_ptr thrown_;
  std::unique_ptr<SideTask> ahead_;  // last: joined before what it reads into goes
};

constexpr std::size_t kPrefetchAhead = 4;

Result<AppliedImport> apply_read_ahead(const ImportSession& session, std::size_t count,
                                       const RowAt& row_at, WipingVaultData&& copy,
                                       const ImportPlanRequest& request,
                                       const RowBuilding& building) {
  RowApplication run(session, count, std::move(copy), request);
  const std::vector<std::size_t> invalid = invalid_record_positions(session.issues, count);
  RowsReadAhead ahead(count, invalid, row_at, run.copy(), request, run.index(),
                      building.block_rows);
  UuidBatch ids;
  ahead.start(0);
  for (std::size_t b = 0; b < ahead.block_count(); ++b) {
    std::vector<RowReadAhead>& block = ahead.wait(b);
    if (b + 1 < ahead.block_count()) ahead.start(b + 1);
    const std::size_t from = ahead.first_row(b);
    for (std::size_t j = 0; j < ahead.rows_in(b); ++j) {
      // The rows a few ahead look their keys up soon: their table entries
      // are fetched while this row is built.
      if (j + kPrefetchAhead < ahead.rows_in(b)) {
        const RowReadAhead& later = block[j + kPrefetchAhead];
        if (later.row && later.target) run.index().prefetch(later.keys.want);
      }
      RowReadAhead& slot = block[j];
      if (!slot.row) continue;
      if (!slot.target) return Err{std::move(slot.target).error()};
      Record built =
          build_record(*slot.row, **slot.target, session, request, run.copy().templates, ids);
      auto applied = run.apply(from + j, *slot.row, built, &slot.keys);
      drop_record(built);
      if (!applied) return Err{std::move(applied).error()};
    }
    if (!rows_done(building, from + ahead.rows_in(b))) return fail(std::string(kImportCancelled));
  }
  return std::move(run).finish();
}

Result<AppliedImport> run_plan_over(const ImportSession& session, std::size_t count,
                                    const RowAt& row_at, WipingVaultData&& copy,
                                    const ImportPlanRequest& request, const RowBuilding& building) {
  if (auto checked = check_import_request(session, copy, request); !checked) {
    return Err{std::move(checked).error()};
  }
  if (count < std::max<std::size_t>(building.from_rows, 1)) {
    return apply_one_at_a_time(session, count, row_at, std::move(copy), request, building);
  }
  return apply_read_ahead(session, count, row_at, std::move(copy), request, building);
}

}  // namespace

Result<AppliedImport> run_import_plan(const ImportSession& session, const VaultData& vault,
                                      const ImportPlanRequest& request,
                                      const RowBuilding& building) {
  const RowAt row_at = [&](std::size_t i,
                           NormalizedImportRecord&) -> const NormalizedImportRecord& {
    return session.records[i];
  };
  return run_plan_over(session, session.records.size(), row_at, WipingVaultData(vault), request,
                       building);
}

Result<AppliedImport> apply_import_plan(const ImportSession& session, const VaultData& vault,
                                        const ImportPlanRequest& request,
                                        const RowBuilding& building) {
  auto applied = run_import_plan(session, vault, request, building);
  if (applied && !applied->plan.ready) return fail(std::string(kSensitiveConflict));
  return applied;
}

Result<AppliedImport> apply_import_plan(const ImportSession& session, const PackedImportRows& rows,
                                        const VaultData& vault, const ImportPlanRequest& request,
                                        const RowBuilding& building) {
  const RowAt row_at = [&](std::size_t i,
                           NormalizedImportRecord& room) -> const NormalizedImportRecord& {
    rows.read(i, room);
    return room;
  };
  auto applied =
      run_plan_over(session, rows.size(), row_at, WipingVaultData(vault), request, building);
  if (applied && !applied->plan.ready) return fail(std::string(kSensitiveConflict));
  return applied;
}

}  // namespace quillmar
