// What every way of unlocking shares once its vault file is open: the
// document made ready for a session, and the session installed with its
// work database, throttle reset and the page's answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"
#include "storage/vault_state.h"

namespace quillmar {

// The decrypted text as the session's document: read (a text that is no
// vault document counts one failed attempt), `repair` applied, normalised,
// this device's drafts and login history loaded, the app lock switched off
// when its password is the master password, then `record` notes the unlock
// in the document and the login history is stored on this device. Fails
// with "密码错误或保险库损坏" or the error of `record`.
Result<VaultData> prepare_unlocked_document(VaultState& state, std::string_view plaintext,
                                            std::string_view password,
                                            const std::function<void(VaultData&)>& repair,
                                            const std::function<Status(VaultData&)>& record);

// Under the session lock: installs `vault` in place of any open session
// (whose key is wiped), opens its work database, runs `settle` on it, resets
// the unlock throttle and writes the page's answer with `answer`. A failure
// takes the new session out again, so that the answer and the state agree
// ("密码错误或保险库损坏"). When `settle` answers true the device's
// authorisation turned out revoked: the session ends, the device's material
// is forgotten and the call fails with "remote_restore_device_not_authorized".
// `settle` runs under the session lock, so it never waits on a service; a
// lock asked since the command was sent installs nothing ("保险库未解锁").
Status install_unlocked_session(VaultState& state, UnlockedVault vault,
                                const std::function<Result<bool>(UnlockedVault&)>& settle,
                                const std::function<Status(SessionSlot&)>& answer);

// The same with nothing to settle, answering the masked document's compact
// JSON appended to `answer`.
Status install_unlocked_session(VaultState& state, UnlockedVault vault, std::string& answer);

}  // namespace quillmar
