// The import plan: the request the page sends with the dry run and the
// import, duplicate matching against the vault's records, and the plan both
// commands compute first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/guarded.h"
#include "common/json/stored.h"
#include "common/json/value.h"
#include "common/result.h"
#include "document/elements.h"
#include "document/vault_data.h"
#include "import_export/model.h"
#include "import_export/preview.h"
#include "storage/session.h"

namespace quillmar {

// What to do with an imported record that duplicates a vault record.
struct DuplicateAction {
  enum class Variant : std::uint8_t { skip, overwrite, merge, keep_both };
  using enum Variant;
  static constexpr std::size_t kCount = 4;

  constexpr DuplicateAction(Variant v = skip) noexcept : variant(v) {}
  constexpr operator Variant() const noexcept { return variant; }

  Variant variant;

  // "skip", "overwrite", "merge" or "keep_both".
  std::string_view name() const;

  // The action an exact name stands for, or the unknown-variant error
  // listing the four names in order.
  static Result<DuplicateAction> match_json_variant(std::string_view name);
  // A name, or an object whose single member is a name holding null.
  static Result<DuplicateAction> from_command_arg(const json::Value& value);
};

QUILLMAR_JSON_DECLARE(DuplicateAction);

// One source field the page mapped to a record field ("ignore",
// "custom_field" or a field key).
struct FieldMapping {
  std::string source_field;  // required
  std::string target_field;  // required

  QUILLMAR_JSON_STORED_TYPE(FieldMapping);
};

QUILLMAR_JSON_DECLARE(FieldMapping);

// The user's choice for the imported record at `import_index`.
struct DuplicateDecision {
  std::uint64_t import_index = 0;  // required
  DuplicateAction action;          // required

  QUILLMAR_JSON_STORED_TYPE(DuplicateDecision);
};

QUILLMAR_JSON_DECLARE(DuplicateDecision);

// The page's import plan, read with snake_case keys (or as an array in this
// order). Only `session_id` is required.
struct ImportPlanRequest {
  std::string session_id;
  std::vector<FieldMapping> mappings;
  DuplicateAction default_duplicate_action;
  std::vector<DuplicateDecision> duplicate_decisions;
  std::string target_category_id;
  std::string target_template_id;
  std::string target_project_id;

  QUILLMAR_JSON_STORED_TYPE(ImportPlanRequest);
};

QUILLMAR_JSON_DECLARE(ImportPlanRequest);

// The best vault record an imported record may duplicate.
struct DuplicateCandidate {
  std::size_t import_index = 0;
  std::string existing_record_id;
  std::string kind;  // "same_file", "source_id", "uuid", "exact", ...
  std::string imported_title;
  std::string existing_title;
  bool password_conflict = false;
  bool totp_conflict = false;
  bool custom_field_conflict = false;
  // skip for the same login (same site and user name, or the same record by
  // its id); keep_both for a weaker likeness, which the default never skips.
  DuplicateAction suggested_action;
  // Set when the match is a record this run made from an earlier row of the
  // file: that row (its record has no lasting id yet, so the id is empty).
  std::optional<std::size_t> existing_import_index;
  // Set when an earlier row of the file matched the same vault record: the
  // first such row, so the page can mark the repeat within the file.
  std::optional<std::size_t> repeats_import_index;
};

// {"import_index","existing_record_id","kind","imported_title",
//  "existing_title","password_conflict","totp_conflict",
//  "custom_field_conflict","suggested_action","existing_import_index",
//  "repeats_import_index"}.
void write_duplicate_candidate(std::string& out, const DuplicateCandidate& candidate);

// Lower is better: 0 "exact"/"same_file", 1 "source_id"/"uuid",
// 2 "url_username", 3 "domain_username", 4 "title_username",
// 5 "title_password_conflict", 6 "url_other_username", 7 anything else.
int duplicate_kind_rank(std::string_view kind);

// A URL's comparison form: Unicode white space trimmed, trailing "/"
// removed, ASCII lowercased.
std::string url_match_key(std::string_view url);

// The vault records an import matches against, indexed so one match looks
// only at the few records that share a key with the imported one. It reads
// the records through the vector it was built on, by position, so that
// vector must outlive it; its answer is always that of a scan of the whole
// vector in order (the first rule that holds decides a record's kind, the
// lowest rank wins, the earliest record wins a tie).
//
// The apply step keeps it current while it changes its working copy:
//   records.push_back(r);  index.add_appended();
//   records[p] = n;        index.refresh(p);   // overwrite: content changed, same place
//   merge into records[p]; index.refresh(p);
// The keys are keyed digests (a fresh key per index), so no value of a
// record, secret or not, is copied into the index.
class DuplicateIndex {
 public:
  // With `appended_are_rows`, the records appended later are this run's own
  // rows: a row matches them only as the same login (provenance, "uuid",
  // "exact", "url_username", "domain_username"), never by a looser kind.
  explicit DuplicateIndex(const std::vector<Record>& records, bool appended_are_rows = false);
  DuplicateIndex(const DuplicateIndex&) = delete;
  DuplicateIndex& operator=(const DuplicateIndex&) = delete;
  ~DuplicateIndex();

  // Indexes the records appended to the vector since the last call (or
  // construction). Records may only be appended, never erased or moved.
  void add_appended();
  // Takes the record at `position` again after it changed in place.
  void refresh(std::size_t position);
  // Room for `records` records in all without growing: a run that appends
  // a hundred thousand would otherwise rebuild its table several times.
  void reserve(std::size_t records);

  // match_duplicate over the indexed records.
  std::optional<DuplicateCandidate> match(std::size_t import_index,
                                          const NormalizedImportRecord& imported,
                                          std::string_view file_hash) const;

  // The digests a record is filed under, or a row looked up by, per table.
  struct Keys {
    std::array<std::uint64_t, 9> digest{};
    std::uint32_t filed = 0;
  };
  // What a row is looked up by: its URL's comparison forms and its digests.
  struct RowKeys {
    std::string url_key;
    std::string domain;
    Keys want;
  };
  // The keys of a row, made apart from the lookup: they read only the
  // index's own key, so any thread may make them while the index is in use.
  RowKeys row_keys(const NormalizedImportRecord& imported) const;
  // What `record` is filed under, and add_appended for the one record
  // appended since with those keys, made before it was appended.
  Keys record_keys(const Record& record) const;
  void add_appended(const Keys& keys);
  // Asks the processor for the table's entries a lookup or filing by `keys`
  // reads, ahead of it: the table is large and each entry a likely miss.
  void prefetch(const Keys& keys) const;
  // match with the row's keys made before.
  std::optional<DuplicateCandidate> match(std::size_t import_index,
                                          const NormalizedImportRecord& imported,
                                          std::string_view file_hash, const RowKeys& keys) const;

  // The position of the first record with this id, if any.
  std::optional<std::size_t> find_id(std::string_view id) const;

 private:
  // The positions filed under one digest, ascending: the first inline (most
  // digests name one record), the others in a list of `more_`.
  struct Bucket {
    std::uint32_t first = 0;
    std::uint32_t more = kNoMore;
  };
  static constexpr std::uint32_t kNoMore = 0xFFFFFFFF;

  // One digest's entry of the open-addressed table; digest 0 marks a free slot
  // (no digest is 0).
  struct Slot {
    std::uint64_t digest = 0;
    Bucket bucket;
  };

  Keys keys_of(const Record& record) const;
  // The keys an imported record is looked up under, filed as keys_of files
  // a record with the same values; its URL's comparison forms given.
  Keys keys_of(const NormalizedImportRecord& imported, std::string_view url_key,
               std::string_view domain) const;
  // Files the next position under `keys`.
  void file_keys(const Keys& keys);
  void file(std::uint64_t digest, std::uint32_t position);
  void unfile(std::uint64_t digest, std::uint32_t position);
  // The first position under `digest` for which `accept` holds.
  template <class Accept>
  std::optional<std::size_t> first_where(std::uint64_t digest, Accept&& accept) const;
  std::size_t slot_of(std::uint64_t digest) const;  // its slot, or a free one
  void grow();
  void grow(std::size_t slots);
  void free_slot(std::size_t slot);

  static constexpr std::size_t kNoRows = static_cast<std::size_t>(-1);
  // The highest rank of the kinds that join two rows of one file.
  static constexpr int kLastRowRank = 3;

  const std::vector<Record>& records_;
  std::size_t rows_from_;  // the first position of this run's rows, or kNoRows
  unsigned char key_[32];
  std::vector<Keys> keys_;  // per position: the digests it is filed under
  // Every table's digests in one table (the table is part of what is
  // hashed): linear probing over a power-of-two number of slots, at most
  // half of them used.
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<std::vector<std::uint32_t>> more_;
  std::vector<std::uint32_t> free_more_;  // lists of more_ not in use
};

// The best duplicate of `imported` among `existing` (in stored order), or
// nothing. For one call: it scans every record; a caller matching many
// records keeps a DuplicateIndex.
std::optional<DuplicateCandidate> match_duplicate(std::size_t import_index,
                                                  const NormalizedImportRecord& imported,
                                                  const std::vector<Record>& existing,
                                                  std::string_view file_hash);

// What an import with a request would do.
struct ImportPlan {
  std::string session_id;
  std::string source_label;
  std::size_t original_count = 0;
  std::size_t candidate_count = 0;
  std::size_t invalid_count = 0;
  std::size_t duplicate_count = 0;
  std::size_t create_count = 0;
  std::size_t skip_count = 0;
  std::size_t merge_count = 0;
  std::size_t overwrite_count = 0;
  std::size_t keep_both_count = 0;
  // Duplicates waiting for the user's choice (none of the four actions yet).
  std::size_t undecided_count = 0;
  std::size_t warning_count = 0;
  std::vector<DuplicateCandidate> duplicates;
  bool ready = true;
};

// The plan as one compact object, keys in member order.
void write_import_plan(std::string& out, const ImportPlan& plan);

// Whether the two records hold different secrets: a password, a one-time
// code or a custom field.
bool has_sensitive_conflict(const DuplicateCandidate& candidate);

// The action a request chooses for each record: its first decision for that
// index, else the default. Looked up once per row, so the decisions are hashed.
class DuplicateActions {
 public:
  explicit DuplicateActions(const ImportPlanRequest& request);
  DuplicateAction for_index(std::size_t import_index) const;
  // For a duplicate: its decision, else the default for the same login and
  // the candidate's own suggestion (keep both) for a weaker likeness. Nothing
  // for the same login holding another secret under the default skip: the
  // newer secret is not dropped unless the user chooses so for that record.
  std::optional<DuplicateAction> for_candidate(const DuplicateCandidate& candidate) const;

 private:
  std::unordered_map<std::size_t, DuplicateAction> decided_;
  DuplicateAction default_;
};

// The request's checks against the session and the vault:
// "import_session_mismatch", "import_category_invalid",
// "import_template_invalid", "import_project_invalid".
Status check_import_request(const ImportSession& session, const VaultData& vault,
                            const ImportPlanRequest& request);

// The import without the write: the request checked, then every valid row
// applied to a copy of the vault that is dropped, so each row is matched
// against the records of the rows before it as the import matches it, and the
// counts are the import's. Reads only. Errors: those of check_import_request
// and of the application (apply.h), a refused merge aside, which makes the
// plan not ready, as does a row still waiting for the user's choice (counted
// as undecided).
Result<ImportPlan> plan_import(const ImportSession& session, const VaultData& vault,
                               const ImportPlanRequest& request);

// The dry run: the plan's JSON answer, or "保险箱未解锁", "应用界面已锁定",
// "import_session_unavailable", "import_session_expired" or a plan error.
// Holds `session` throughout and `import_session` inside it.
Result<std::string> dry_run_import(Guarded<SessionSlot>& session, ImportSessionSlot& import_session,
                                   const ImportPlanRequest& request);

}  // namespace quillmar
