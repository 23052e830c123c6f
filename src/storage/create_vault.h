// The create_vault command body: a new local vault file holding the default
// document, written durably and registered in the work database. It opens no
// session; the vault is opened afterwards by unlocking it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "storage/vault_crypt.h"
#include "storage/vault_file.h"

namespace quillmar {

inline constexpr std::string_view kCreateVaultFailed = "创建保险箱失败";

// The header's display name: trimmed, control characters dropped, then the
// first 80 characters.
std::string vault_display_name(std::string_view vault_name);

// An existing file at the location is replaced and kept as "<name>.previous"
// (the page asks vault_exists first). `vault_name` is empty when absent or
// null. `password` is wiped when the call returns. Tests pass smaller
// Argon2id costs in `params`; the file records them.
Status create_vault(SecretString password, std::string_view vault_path, std::string_view vault_name,
                    const KdfParams& params = kNewVaultKdfParams);

}  // namespace quillmar
