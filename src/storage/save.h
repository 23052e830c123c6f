// The one save path of the open vault: seal a device-independent copy of the
// document into the next generation, write it durably, anchor it, refresh the
// work database, make a due automatic backup. Callers hold the session lock.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/session.h"
#include "storage/vault_file.h"

namespace quillmar {

// Where a record's compact text lies in a document text a save sealed, and
// its digest (blake3_128).
struct SealedRecordSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::array<unsigned char, 16> digest{};
};

// What a save noted of the text it sealed, before sealing it: the text's
// length, where its records list lies (brackets included) and each record,
// in list order. Holds no secret.
struct SealedTextLayout {
  std::size_t text_size = 0;
  std::size_t records_begin = 0;
  std::size_t records_end = 0;
  std::vector<SealedRecordSpan> records;
};

// Saves after other document edits; may make the automatic local backup.
Status save_session(UnlockedVault& session);
// Saves without the automatic backup, then marks iCloud Drive work pending.
Status save_session_without_automated_backup(UnlockedVault& session);
// Saves without the backup decision, the backup and the iCloud mark.
Status persist_session(UnlockedVault& session);
// Record edits: marks an owed hosted backup, then save_session.
Status save_session_after_record_change(UnlockedVault& session);

// The next generation of `header` holding `portable`, sealed under `key`;
// "保存保险箱失败".
Result<VaultFile> seal_vault_document(const VaultFile& header, const SecretKey& key,
                                      const VaultData& portable);
// The next generation of the session's file, sealed under its key; "保存保险箱失败".
// Given `layout`, it is filled in as the text is written.
Result<VaultFile> seal_session_vault(const UnlockedVault& session,
                                     SealedTextLayout* layout = nullptr);
// Writes, anchors and adopts `sealed`, then refreshes the work database.
Status persist_sealed_vault(UnlockedVault& session, const VaultFile& sealed);
Status persist_sealed_vault(UnlockedVault& session, VaultFile&& sealed);
// For a document made beside the session (a merge, an installed copy):
// writes `sealed`, the seal of `document`, over the session's file, and only
// once it is on disk makes `document` the session's, so that the next save's
// stamps compare with what the file holds. A write that fails leaves the
// session as it was; a failure after the write (the anchor, the work
// database) is answered with the document installed all the same, since the
// file holds it.
Status install_sealed_document(UnlockedVault& session, VaultFile&& sealed, VaultData&& document);
// The work database of a local session; nothing for a remote one.
Status refresh_work_database(const UnlockedVault& session);

// The copy that is sealed, merged or uploaded: no drafts, no login history,
// no device sync progress or tokens.
VaultData portable_vault_data(const VaultData& data);
// The same bytes as portable_vault_data(data).write_json(out), written
// straight from `data` without the copy.
void write_portable_vault_json(std::string& out, const VaultData& data,
                               SealedTextLayout* layout = nullptr);

// Whether a save at `now` makes the automatic local backup.
bool local_backup_due(const BackupAutomationTarget& local, TimePoint now);

// The save_vault command body; the caller holds the session lock.
Status save_vault(SessionSlot& slot);

}  // namespace quillmar
