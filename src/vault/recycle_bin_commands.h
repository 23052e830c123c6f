// Moving records into the recycle bin and working the bin. A record leaves
// the vault for good only when purged from the bin, which leaves a "record"
// tombstone for sync; restoring clears it.
#pragma once

#include <string_view>

#include "common/result.h"
#include "document/elements.h"
#include "storage/session.h"

namespace quillmar {

// Moves the record and its reminders into a new bin entry (purge in 30
// days), then saves; no tombstone. "记录不存在".
Status delete_record(SessionSlot& slot, std::string_view record_id);

// Puts the first entry's record (updated_at now, nanosecond form) and its
// reminders back at the ends of their lists and drops the record's
// tombstones, then saves. Answers the record masked. Refuses
// "回收站记录不存在或已过期", then "原记录已经存在，无法重复恢复".
Result<Record> restore_recycle_bin_record(SessionSlot& slot, std::string_view entry_id);

// Removes every entry with the id and tombstones the record of each one
// removed, then saves. "回收站记录不存在".
Status permanently_delete_recycle_bin_record(SessionSlot& slot, std::string_view entry_id);

// Empties the bin, tombstones every record it held, and saves, also when it
// was empty.
Status empty_recycle_bin(SessionSlot& slot);

}  // namespace quillmar
