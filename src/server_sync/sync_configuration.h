// The page's commands that show, set up and remove the hosted sync
// configuration of the open vault. Each answers the tokenless settings view.
#pragma once

#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/json/value.h"
#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"
#include "storage/remote_unlock_access.h"
#include "storage/session.h"

namespace quillmar {

inline constexpr std::string_view kSyncConfigIncomplete = "保险箱同步配置不完整";
inline constexpr std::string_view kAuthenticatorBindingRequired =
    "请先生成并绑定 Google Authenticator，再输入 6 位验证码";

// The `config` argument of server_sync_configure. The token, secret and code
// sit in wiping buffers, zeroed whichever way the command ends.
struct ServerSyncConfigInput {
  SecretString sync_token;
  std::string account_id;  // required key
  std::string vault_id;    // required key
  SecretString totp_secret;
  SecretString totp_code;

  // Snake_case keys; unknown keys skipped, a missing id or a value of
  // another type refused.
  static Result<ServerSyncConfigInput> from_command_arg(const json::Value& value);
};

// "local-" and the first 12 ASCII letters, digits, "-" and "_" of the vault
// id ("vault" when there are none): the account of a vault configured
// without one.
std::string default_sync_account_id(std::string_view vault_id);

// Under the session lock the caller holds; "保险箱未解锁", "应用界面已锁定".
Result<ServerSyncSettings> server_sync_status(SessionSlot& slot);

// Points the open vault at the hosted endpoint, binds the authenticator and
// enrols this device when needed, saves. The caller holds the session lock
// for the whole run, requests included.
Result<ServerSyncSettings> server_sync_configure(SessionSlot& slot,
                                                 RemoteUnlockAccess& remote_unlock,
                                                 const ServerSyncConfigInput& input);
// The same, the session lock let go while the binding and enrolment requests
// run. The settings then go into the document as it is by then; when another
// vault is open, or none, nothing is applied: "保险箱未解锁".
Result<ServerSyncSettings> server_sync_configure(Guarded<SessionSlot>& session,
                                                 RemoteUnlockAccess& remote_unlock,
                                                 const ServerSyncConfigInput& input);

// Forgets the configuration in the document (device-local state and tokens
// in the secure store stay) and saves.
Result<ServerSyncSettings> server_sync_disconnect(SessionSlot& slot);

}  // namespace quillmar
