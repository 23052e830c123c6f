/*
 * Makes a new vault from a password, a path and a name. The default document is turned into JSON
 * and sealed into a file, the file is written to disk, and then it is read back to open its work
 * database. The order matters: the password is checked before the disk is touched, and the
 * database is opened from the header as it stands on disk, so a failed write registers nothing.
 */
#include "storage/create_vault.h"

#include <cstdint>
#include <filesystem>

#include "common/text.h"
#include "document/vault_data.h"
#include "storage/app_dirs.h"
#include "storage/code_points.h"
#include "storage/durable_write.h"
#include "storage/master_password.h"
#include "storage/save.h"
#include "storage/work_db.h"

namespace quillmar {

namespace fs = std::filesystem;

std::string vault_display_name(std::string_view vault_name) {
  constexpr std::size_t kMaxCharacters = 80;
  std::string out;
  std::size_t kept = 0;
  for_each_code_point(trim_white_space(vault_name), [&](std::int32_t c, std::string_view bytes) {
    // `kept` counts code points, not bytes: 80 three-byte characters make 240 bytes. Dropped
    // controls do not use up the limit.
    if (is_control_code_point(c) || kept == kMaxCharacters) return;
    out.append(bytes);
    ++kept;
  });
  return out;
}

Status create_vault(SecretString password, std::string_view vault_path, std::string_view vault_name,
                    const KdfParams& params) {
  const auto failed = [] { return fail(std::string(kCreateVaultFailed)); };
  // The policy's own text is not passed on: the page checks the rules first.
  if (!validate_master_password(password.view())) return failed();

  const fs::path path = resolve_vault_path(vault_path);
  if (!create_parent_dir_for_vault(path)) return failed();

  const VaultData document = VaultData::make_default();
  SecretString plaintext;
  {
    std::string text;
    portable_vault_data(document).write_json(text);
    plaintext.append(text);
    wipe(text);
  }
  auto sealed = create_local_vault_file(plaintext.view(), password.view(), document.vault_id,
                                        vault_display_name(vault_name), params);
  if (!sealed) return failed();
  // The result is held, not acted on at once, so that the key is cleared after a failed write too.
  const bool written = bool(write_vault_file_atomically(path, sealed->file));
  // The key is not kept anywhere; the vault is opened by unlocking it.
  sealed->key = SecretKey{};
  if (!written) return failed();

  auto prepared = prepare_vault_path(vault_path);
  if (!prepared) return Err{std::move(prepared).error()};
  const std::string location = path_text(*prepared);
  auto header = read_vault_file(location);
  if (!header) return failed();
  auto database = open_work_database(location, *header);
  if (!database) return Err{std::move(database).error()};
  return {};
}

}  // namespace quillmar
