// The open vault: the decrypted document, the key that seals it and the file
// it belongs to, plus the refusal texts of commands that need one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/crypto.h"
#include "storage/vault_file.h"

namespace quillmar {

// What the save steps above storage keep about the last sealed document.
struct SealedDocumentMemo;
// Those steps (storage/save_steps.h).
class SaveSteps;

// A value of one process-wide sequence; never the same twice.
std::uint64_t next_change_marker();

inline constexpr std::string_view kVaultNotUnlocked = "保险箱未解锁";
inline constexpr std::string_view kAppUiLocked = "应用界面已锁定";

// One change made through a page's command: from one change marker to the
// next, with the records it touched (all of them when not known).
struct PageChangeStep {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool all_records = true;
  std::vector<std::string> record_ids;
};

// What the page was handed of the document: the marker its last whole view
// was written at, and the page's own changes since, in order. A change from
// anywhere else (a sync, an install) leaves a gap in the chain, so the page
// is given the whole view again.
struct PageChanges {
  std::uint64_t whole_view_at = 0;
  std::vector<PageChangeStep> steps;
};

struct UnlockedVault {
  // As resolved when opened; invalid UTF-8 replaced by U+FFFD.
  std::string vault_path;
  // The record as last read or written.
  VaultFile vault_file;
  // Wiped when the session ends or the document is replaced.
  WipingVaultData data;
  // Declared after `data` so that it is destroyed, and zeroed, first.
  SecretKey vault_key;
  // Opened from the hosted sync service: saves stay in memory.
  bool remote_session = false;
  bool remote_session_dirty = false;
  // The app lock hides the document from commands.
  bool ui_locked = false;
  // Moves on each time the app lock engages, so an unlock that let the
  // session go while it checked can tell that a lock came meanwhile.
  std::uint64_t app_lock_engaged = 0;
  // The application's save steps, set when the session is opened from its
  // state (unlock_vault); none: storage's own (the SaveSteps base).
  const SaveSteps* save_steps = nullptr;
  // Kept by the save steps for the file last sealed by a save; they check
  // that it still belongs to `vault_file` before using it.
  std::shared_ptr<const SealedDocumentMemo> sealed_memo;
  // The sealing nonce of the file the document was read from and normalised
  // (vault/normalize.h) on opening; empty otherwise. While `vault_file` is
  // still that file, what normalisation filled in or changed is no change of
  // this computer's: the next stamps compare with that file normalised the
  // same way. Every seal draws a fresh nonce, so a save ends it.
  std::string normalised_from_nonce;
  // Moves on with every save attempt and every install of a new document, so
  // a scan can tell that the document changed since its snapshot even within
  // one second of `updated_at`. A new session starts with a fresh value.
  std::uint64_t change_marker = next_change_marker();

  PageChanges page_changes;

  void note_change() { change_marker = next_change_marker(); }
  // The document was just read from `vault_file` and normalised.
  void note_normalised_from_file() { normalised_from_nonce = vault_file.data_nonce; }
  bool normalised_from_held_file() const {
    return !normalised_from_nonce.empty() && normalised_from_nonce == vault_file.data_nonce;
  }
};

// The session slot of the shared vault state.
using SessionSlot = std::optional<UnlockedVault>;

// "保险箱未解锁".
std::string vault_not_unlocked_error();

// The guard of every vault command: the open session, or "保险箱未解锁" when
// there is none and "应用界面已锁定" while the app lock is up.
Result<UnlockedVault*> visible_session(SessionSlot& slot);

// Sessions a lock ended, dropped beside the command that ended them: wiping a
// large document takes a while (a third of a second at 100,000 records),
// which the lock's answer does not wait for. The slot is empty and the key
// wiped at once; every text of the document is still wiped as it goes, and
// the owner's end waits for the last of them.
class EndedSessions {
 public:
  EndedSessions() = default;
  EndedSessions(const EndedSessions&) = delete;
  EndedSessions& operator=(const EndedSessions&) = delete;
  ~EndedSessions() { wait(); }

  // Empties the slot now; the document goes beside the caller (on the
  // caller's thread when no thread can be started).
  void end(SessionSlot& slot);
  // Returns once every session ended so far is gone.
  void wait();

 private:
  std::mutex mutex_;
  std::jthread going_;
};

}  // namespace quillmar
