// This library's steps of every save of the open vault; the application's
// SaveSteps (shell/sync_save_steps.h) run them.
#pragma once

#include "common/result.h"
#include "storage/session.h"

namespace quillmar {

struct SealedTextLayout;

// Before sealing: stamps, in the document's sync metadata, what changed since
// the document in the session's file header was sealed. Fails before stamping
// anything with "vault_merge_previous_state_unavailable" or the error of
// sync_replica_id. Once the stamps are made the kept document is let go: the
// save seals a new one, and holding both would double what it holds. While
// the session's document is the one normalised from that file on opening
// (UnlockedVault::normalised_from_held_file), the file is read whole and
// normalised first, so normalisation's changes carry no stamps of their own.
Status record_local_field_versions(UnlockedVault& vault);

// Right after a save sealed the session's document as it stands (its
// device-independent copy) into the session's file, laid out as `layout`
// says: keeps, in the session (sealed_memo), each record's id, update time,
// place and digest, so that the next stamping compares with them and reads
// from the held ciphertext only the records that changed since and the
// document's small rest, instead of decrypting the whole file. Without it
// (after an unlock, a merge, an install, or for a file of another version)
// the stamps read the file's records as texts and read whole only those
// written otherwise now.
void remember_sealed_session_document(UnlockedVault& vault, SealedTextLayout&& layout);

// A local backup restored over `previous`: stamp_restored_version with this
// device's replica id; the errors of sync_replica_id.
Status stamp_restored_backup(const VaultData& previous, VaultData& restored);

}  // namespace quillmar
