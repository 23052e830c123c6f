// The field-level three-way merge of this device's and the hosted service's
// copy of one vault against their last common state. Pure: no lock, no
// network, no file; the hosted exchange installs and uploads the result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/vault_file.h"
#include "sync_merge/replaced_values.h"

namespace quillmar {

inline constexpr std::string_view kLocalCandidateInvalid = "server_sync_local_candidate_invalid";
inline constexpr std::string_view kRemoteCandidateInvalid = "server_sync_remote_candidate_invalid";
inline constexpr std::string_view kVaultMergeFormatInvalid = "vault_merge_format_invalid";
inline constexpr std::string_view kSyncMergedDataInvalid = "sync_merged_data_invalid";
inline constexpr std::string_view kSyncMergedEncryptFailed = "sync_merged_encrypt_failed";
inline constexpr std::string_view kVaultMergeGenerationNotAdvanced =
    "vault_merge_generation_not_advanced";

// What a computer tells its user when a merge or a download brought in a
// master password changed on another computer.
inline constexpr std::string_view kPasswordChangedElsewhere =
    "主密码已在另一台电脑上修改，请使用新的主密码";

// What the merge reads besides the base. Everything is borrowed.
struct SyncMergeSides {
  // The open vault's header, key and document when the exchange began.
  const VaultFile& current_file;
  const SecretKey& key;
  const VaultData& device_data;
  // The exchange's effective hosted settings; they become the merged
  // document's `server_sync`.
  const ServerSyncSettings& settings;
  // The sealed files of both sides.
  std::string_view local_bytes;
  std::string_view remote_bytes;
};

struct MergedSyncVault {
  VaultFile file;
  // The file carries this device's own raised security epoch, which the
  // service has not taken yet: its upload is a re-key.
  bool local_rekey = false;
  // The file takes another computer's newer master password.
  bool password_changed_elsewhere = false;
  // `file` written pretty, and its lowercase SHA-256 hex.
  std::string file_bytes;
  std::string file_hash;
  WipingVaultData data;
  // This computer's values the merge replaced (none without its replica id).
  ReplacedValueReport replaced;
};

// Which side's header a merged file is resealed from. A master password
// change raises the security epoch: the higher epoch's header wins as a whole
// (key wrapping, KDF salt and costs, wrapped vault key), whatever the
// generations say, so that a retired password never comes back. Equal
// epochs: the higher generation, the local side on a tie.
enum class ResealedHeader { local, remote };
ResealedHeader choose_resealed_header(std::uint64_t local_epoch, std::uint64_t local_generation,
                                      std::uint64_t remote_epoch, std::uint64_t remote_generation);

// `header` renumbered so that sealing it gives one more than the greatest of
// its own and the `seen` generations: no save elsewhere can make a merged
// file fall behind either side.
VaultFile header_above_generations(VaultFile header, std::initializer_list<std::uint64_t> seen);

// A merged record entity put back into the document: into the recycle bin
// (the entity without its "location") when its "location" is exactly
// "recycled", else into the records (its "record" member). None when it has
// no "record".
struct PlacedRecordEntity {
  bool recycled = false;
  json::Value value;
  // An active record's entity keeps no reminders; the ones the merge left
  // there (binned with it on one side while the other restored it) go back
  // to the vault's reminders. Null when none.
  json::Value reminders;
};
std::optional<PlacedRecordEntity> place_record_entity(json::Value entity);
// Adds to the document's "reminders" those of `reminders` whose id it
// does not hold.
void return_reminders(json::Value& document, json::Value reminders);

// The merged document of two opened sides against `base`: the sections (the
// app lock and remote unlock settings among them) and the record entities
// field by field, the merged sync metadata, both sides' deletion markers,
// every other member from `remote`. With `rekey_pending`
// the local side may be one security epoch ahead. Values the merge combined
// from both sides are stamped anew as `replica_id` (none when empty). None:
// no safe merge. Error: "vault_merge_format_invalid". With `replaced`, the
// local side's values of its own replica that lost are added to it.
Result<std::optional<WipingVaultData>> merge_sync_documents(
    const VaultData& base, WipingVaultData local, WipingVaultData remote, bool rekey_pending,
    std::string_view replica_id = {}, ReplacedValueReport* replaced = nullptr);

// Opens both sides, checks their security epochs, merges the sections and
// the record entities against `base`, fills in this device's own values and
// reseals a new generation. None: no safe merge (an epoch mismatch, or a
// step that cannot give a valid document): the caller reports a conflict.
// Errors: the codes above. `password_conflict`, when given, is set when the
// cause is that both sides changed the master password independently.
Result<std::optional<MergedSyncVault>> merge_sync_vaults(const VaultData& base,
                                                         const SyncMergeSides& sides,
                                                         bool* password_conflict = nullptr);

// Whether two documents' security states are the same epoch raised by two
// different operations: the master password changed on both sides.
bool concurrent_security_changes(const SyncMetadata& local, const SyncMetadata& remote);

// Records (active or recycled) filed in a category or project that one of
// the merged documents (`sides`) held and the merge result no longer does,
// as when another device deleted it: into the default category (the one
// old "other" records go to) and into no project. Run after every merge.
void rehome_orphaned_records(VaultData& data, std::initializer_list<const VaultData*> sides);

// A record and its reminders agree after every merge, one rule for both
// transports: a reminder in the vault's list lives while it names no record
// or an active one, and an active record lists exactly the reminders that
// name it. Each reminder, in the list or in a bin entry, is decided against
// its deletion by their stamps at "/reminders/{id}" (in data.sync_metadata,
// the merged stamps), so a change made after the deletion keeps the
// reminder and links it to its record again, and a deletion made after the
// change removes it wherever it is held. A reminder naming a record in the
// recycle bin goes into the bin entry's reminders in place of the copy
// binned with it (a restore brings it back); one naming a record that is
// gone goes. A bin entry's record lists exactly the entry's reminders.
void tie_reminders_to_records(VaultData& data);

}  // namespace quillmar
