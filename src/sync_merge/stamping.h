// Stamping the synchronised values that a save changed, so that a later
// merge can order this device's changes against another's.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "common/secret.h"
#include "document/vault_data.h"

namespace quillmar {

// The stamped sections, in stamping order; record entities come after them.
// The app lock and remote unlock settings travel with the vault as a
// download installs them, so a merge decides them by their stamps too.
inline constexpr std::array<std::string_view, 9> kSyncedSections = {
    "categories",      "projects",
    "templates",       "deleted_system_template_types",
    "reminders",       "notification_settings",
    "backup_settings", "app_lock",
    "remote_unlock"};
// Sections that earlier versions never stamped: without a stamp on either
// side, two changes of one of them meet whole and the newer document's wins.
inline constexpr std::array<std::string_view, 2> kLateStampedSections = {"app_lock",
                                                                         "remote_unlock"};
inline constexpr std::string_view kRecordEntitiesPath = "/record_entities";

// The document as it travels (portable_vault_data) as a value tree.
json::Value sync_view(const VaultData& data);
// Only the synchronised sections of that view, without copying the records.
json::Value synced_sections_view(const VaultData& data);

// Stamps every difference between the two values at `path` with new stamps
// of `replica_id`, depth first in key and id order.
void stamp_changed_paths(const json::Value& old_value, const json::Value& new_value,
                         std::string_view path, SyncMetadata& metadata,
                         std::string_view replica_id);

// Stamps, in current.sync_metadata, what differs between the sync views of
// the two documents: the sections in table order, then the record entities.
// A save that stamps anything also records this computer's clock reading
// (record_replica_clock). Element times set at or before the times they
// replace (another clock ahead) are first raised one second past them.
void stamp_vault_changes(const VaultData& previous, VaultData& current,
                         std::string_view replica_id);

// A record's compact text hashed (BLAKE3, the first 128 bits): how the
// stamps tell a record written as its sealed text was from one changed since.
using RecordTextDigest = std::array<unsigned char, 16>;
RecordTextDigest record_text_digest(std::string_view text);
// Of each record as the save's writer writes it, in list order (on a few threads).
std::vector<RecordTextDigest> written_record_digests(const std::vector<Record>& records);

// A record of the document sealed before, as the sealed text holds it.
struct SealedRecordText {
  std::string id;
  std::string updated_at;
  // Its compact text: a view into the caller's decrypted document; empty
  // when only its place is known.
  std::string_view text;
  RecordTextDigest digest{};
  // Its place in the sealed text.
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Reads a sealed record's text given by its place alone into `out`; false
// when it cannot.
using SealedRecordReader = std::function<bool(const SealedRecordText&, SecretString& out)>;

// The same, with the previous document's records given as their sealed texts
// (previous.records is not read) and `current_digests` those of
// current.records: a record written as its text was is unchanged, any other
// is read from its text and compared as above. Fails with
// "vault_merge_previous_state_unavailable", before stamping anything, when
// such a text does not read as a record.
// A text given by its place alone is read through `read_text` when needed.
Status stamp_vault_changes(const VaultData& previous,
                           std::span<const SealedRecordText> previous_records,
                           std::span<const RecordTextDigest> current_digests, VaultData& current,
                           std::string_view replica_id,
                           const SealedRecordReader& read_text = nullptr);

// A history version the user chose in place of `previous`: the changes are
// stamped as stamp_vault_changes does, and then every value the version
// holds counts as this device's newest change, the ones it shares with
// `previous` too, so that no device's older deletion, restore or change of
// them wins over the user's choice. The version's stamps keep their order
// among themselves; every element (record entity, list element, section)
// gets a stamp of its own past them.
void stamp_restored_version(const VaultData& previous, VaultData& current,
                            std::string_view replica_id);

// Records this computer's clock reading as `replica_id`'s last save in `metadata`.
void record_replica_clock(SyncMetadata& metadata, std::string_view replica_id);

}  // namespace quillmar
