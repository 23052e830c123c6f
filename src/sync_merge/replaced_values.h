// Values this computer saved that a merge replaced with another computer's
// concurrent change (the later change wins a field), or lost to another
// computer's concurrent removal: noted when the merge is installed, kept on
// this device until the user takes one back or dismisses it. A record's title
// and fields, a category's and a template's texts are all told alike. They
// are the user's own secrets, so they live where the drafts live: one
// secure-store item per vault, never in a file or the synced document, and no
// copy outlives the command that read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"
#include "sync_merge/json_merge.h"

namespace quillmar {

// Family prefix of the item; the vault id's sha256_hex follows.
inline constexpr std::string_view kReplacedValuesPrefix = "replaced-values:";
inline constexpr std::string_view kReplacedValuesStoreFailed =
    "replaced_values_secure_store_failed";
inline constexpr std::string_view kReplacedValueNotFound = "replaced_value_not_found";
// The member of a record the entry names when it is the title, not a field.
inline constexpr std::string_view kReplacedTitleField = "title";
// What an entry's value belongs to.
inline constexpr std::string_view kReplacedKindRecord = "record";
inline constexpr std::string_view kReplacedKindCategory = "category";
inline constexpr std::string_view kReplacedKindTemplate = "template";
// The marks a document keeps at most, the newest: a computer that stays away
// longer than that many losses is no longer told of the oldest.
inline constexpr std::size_t kSupersededMarksLimit = 256;

struct ReplacedValue {
  // This entry's own id, for taking it back or dismissing it.
  std::string id;
  // The record's, category's or template's id (see `kind`).
  std::string record_id;
  // Of a record: a key of its fields, "title" with `title` set, or empty
  // when the whole record went to the bin. Of a category or a template: the
  // member below it as its path names it ("name", "fields/{key}/label").
  std::string field;
  bool title = false;
  // This computer's value that lost.
  std::string value;
  // The replica id of the computer whose change won, and when it made it.
  std::string winner_device_id;
  std::string changed_at;
  // When this computer's merge replaced the value.
  std::string replaced_at;
  std::string kind = std::string(kReplacedKindRecord);
  // The other computer removed it (the field, the element, or the record
  // into the bin) without having seen this computer's change.
  bool removed = false;

  bool operator==(const ReplacedValue&) const = default;
};
QUILLMAR_JSON_DECLARE(ReplacedValue);

// What a merge collects: the values of `own_replica_id` that lost. They are
// wiped when the report is dropped.
struct ReplacedValueReport {
  ReplacedValueReport() = default;
  explicit ReplacedValueReport(std::string own) : own_replica_id(std::move(own)) {}
  ReplacedValueReport(ReplacedValueReport&&) = default;
  ReplacedValueReport& operator=(ReplacedValueReport&&) = default;
  ~ReplacedValueReport();

  std::string own_replica_id;
  std::vector<ReplacedValue> values;
};

// The sides of one merge as collect_replaced_values reads them. `local` and
// `remote` must still hold the records the merge changed.
struct ReplacedValueSides {
  const SyncMetadata& local_metadata;
  const SyncMetadata& remote_metadata;
  const VaultData& local;
  const VaultData& remote;
  const VaultData& merged;
};

// For each told value where `lost` holds a stamp the winner never saw and
// the merged value differs from the losing side's (or is gone): when the
// losing value was this computer's own (its stamp there), it goes to
// `report`; another computer's is marked in `merged_metadata.superseded`, so
// that computer is told when it takes the result in. A record one side
// moved into the bin while the other, unseen, edited it is told the same way
// (marked at the record's "location"). Values of this computer that such a
// mark names (`local` still holds that very stamp) go to `report` too, and
// then the marks are pruned (prune_superseded_marks).
void collect_replaced_values(const LostStamps& lost, const ReplacedValueSides& sides,
                             SyncMetadata& merged_metadata, ReplacedValueReport& report);

// Drops the marks nobody needs any more from a merge's metadata: this
// computer's own (`own_replica_id`, told by this very merge), those a side
// dropped after it had seen the loser's stamp and moved on from it (the loser
// took the result in), and all beyond the newest kSupersededMarksLimit.
void prune_superseded_marks(SyncMetadata& merged, const SyncMetadata& local,
                            const SyncMetadata& remote, std::string_view own_replica_id);
// At a save: this computer's own marks whose value it no longer holds (it
// took in the result, and was told then: another stamp there, or its
// element removed later), and any beyond the limit.
void drop_told_superseded_marks(SyncMetadata& metadata, std::string_view own_replica_id);

// The values of this computer that `installed` (a copy taken whole, as a
// download) marks as replaced and that `current` still holds as saved.
void collect_superseded_values(const VaultData& current, const VaultData& installed,
                               ReplacedValueReport& report);

// "replaced-values:" + sha256_hex of the vault id as given.
std::string replaced_values_key(std::string_view vault_id);

// The stored list, oldest first; empty without an item.
// "replaced_values_secure_store_failed".
Result<std::vector<ReplacedValue>> read_replaced_values(std::string_view vault_id);

// Adds a merge's values to the stored list once installed. A value already
// listed for the same record and field is listed once, with the newer
// winner. Nothing is written for an empty list.
Status note_replaced_values(std::string_view vault_id, const std::vector<ReplacedValue>& values);

// One entry as the page lists it: the record's current title (a category's
// or template's name), the field's label, and the value only when the field
// is no secret. `record_present`: it can be taken back. `in_bin`: the entry
// is a whole record the other computer moved into the bin, taken back from
// there (or already back).
struct ReplacedValueView {
  std::string id;
  std::string kind;
  std::string record_id;
  std::string record_title;
  std::string field;
  std::string field_label;
  std::optional<std::string> value;
  bool record_present = false;
  bool removed = false;
  bool in_bin = false;
  std::string winner_device_id;
  std::string changed_at;
  std::string replaced_at;
};

// The list_replaced_values body: the open vault's entries, oldest first.
Result<std::vector<ReplacedValueView>> list_replaced_values(SessionSlot& slot);

// The take_back_replaced_value body: the value becomes an ordinary edit of
// the record, category or template (saved and stamped like any edit, so it
// syncs; a removed field is made anew), a record that went to the bin is
// restored from it; then the entry goes. Refuses "replaced_value_not_found"
// and the texts of the command it runs ("记录不存在" when the record is no
// longer active, "类目不存在", "模板不存在", a used template's fields).
Status take_back_replaced_value(SessionSlot& slot, std::string_view entry_id);

// The dismiss_replaced_value body: the entry goes, the record stays.
// "replaced_value_not_found".
Status dismiss_replaced_value(SessionSlot& slot, std::string_view entry_id);

}  // namespace quillmar
