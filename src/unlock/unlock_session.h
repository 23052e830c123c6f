// What every way of unlocking shares once its vault file is open: the
// document made ready for a session, and the session installed with its
// work database, throttle reset and the page's answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "document/vault_data.h"
#include "storage/session.h"
#include "storage/vault_state.h"
#include "vault/record_usage.h"

namespace quillmar {

// This computer's own items of one vault (its replica id, drafts, login
// history and record view counts), read from the secure store before the document is open, so that
// an unlock reads them while the key is derived. They stand in for those
// reads only for a document of the same vault id; what is not taken is wiped.
struct LocalVaultItems {
  explicit LocalVaultItems(std::string_view vault_id);
  LocalVaultItems(const LocalVaultItems&) = delete;
  LocalVaultItems& operator=(const LocalVaultItems&) = delete;
  ~LocalVaultItems();

  std::string vault_id;
  Result<std::optional<std::string>> replica_id;
  Result<std::optional<std::vector<VaultDraft>>> drafts;
  Result<std::optional<std::vector<LoginHistoryEntry>>> login_history;
  Result<std::optional<LocalRecordUsageState>> record_usage;
};

// The decrypted text as the session's document: read (a text that is no
// vault document counts one failed attempt), `repair` applied, normalised,
// this device's drafts and login history loaded, the app lock switched off
// when its password is the master password, then `record` notes the unlock
// in the document and the login history is stored on this device. Fails
// with "密码错误或保险箱损坏" or the error of `record`.
Result<VaultData> prepare_unlocked_document(VaultState& state, std::string_view plaintext,
                                            std::string_view password,
                                            const std::function<void(VaultData&)>& repair,
                                            const std::function<Status(VaultData&)>& record);
// The same taking this computer's items from `early` when they are of the
// document's vault, and, with `history_json`, leaving the login history's
// text there for the caller to store (store_local_login_history_json)
// instead of storing it here.
Result<VaultData> prepare_unlocked_document(VaultState& state, std::string_view plaintext,
                                            std::string_view password,
                                            const std::function<void(VaultData&)>& repair,
                                            const std::function<Status(VaultData&)>& record,
                                            LocalVaultItems* early, SecretString* history_json);

// The same for a copy a service handed over (a server vault opened as a
// temporary session): a text that is no vault document counts on the
// restore's own throttle (VaultState::restore_throttle), never on the
// unlock's, so that a damaged copy cannot lock this computer's vaults.
Result<VaultData> prepare_server_copy_document(VaultState& state, std::string_view plaintext,
                                               std::string_view password,
                                               const std::function<Status(VaultData&)>& record);

// Under the session lock: installs `vault` in place of any open session
// (whose key is wiped), runs `settle` on it, resets the unlock throttle and
// writes the page's answer with `answer` while its work database is opened. A failure
// takes the new session out again, so that the answer and the state agree
// ("密码错误或保险箱损坏"). When `settle` answers true the device's
// authorisation turned out revoked: the session ends, the device's material
// is forgotten and the call fails with "remote_restore_device_not_authorized".
// `settle` runs under the session lock, so it never waits on a service; a
// lock asked since the command was sent installs nothing ("保险箱未解锁").
Status install_unlocked_session(VaultState& state, UnlockedVault vault,
                                const std::function<Result<bool>(UnlockedVault&)>& settle,
                                const std::function<Status(SessionSlot&)>& answer);

// The same with nothing to settle, answering the masked document's compact
// JSON appended to `answer`.
Status install_unlocked_session(VaultState& state, UnlockedVault vault, std::string& answer);

}  // namespace quillmar
