/*
 * Rewrites a version-1 vault file as version 2 without ever being left with just the new file.
 * Both variants take the same path: check the source header, parse the plaintext as the reference
 * document, copy the old bytes aside, build the new file, then install it with a check that opens
 * the written bytes and compares the result with the reference. The variants differ in how the key
 * is derived and where the vault id comes from. A failed step ends the migration with its own
 * code.
 */
#include "storage/v1_migration.h"

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ids.h"
#include "common/text.h"
#include "storage/utc_stamp.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

using E = VaultFormatError;

// Object members, array elements in order, strings by bytes, numbers by kind
// and value: 1 and 1.0 differ.
bool same_json(const json::Value& a, const json::Value& b) {
  // The type is compared first because the library's own equality converts between number kinds
  // and would call 1 and 1.0 equal. Here such a change counts as a different document.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of one object in the other proves that
    // the key sets match, so one pass is enough. Member order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

using Opener = std::function<VaultResult<OpenedVault>(const VaultFile&)>;

// Repeats the whole way back from file bytes to document: parse the record, open it through the
// given opener, parse the plaintext, compare. An opener's error is passed on unchanged, so a
// caller can tell a file that will not open from one that opens to another document.
VaultStatus verify_with(const Opener& open, const json::Value& reference, std::string_view bytes) {
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file) return vault_error(E::Json);
  auto opened = open(*file);
  if (!opened) return Err{std::move(opened).error()};
  auto value = json::parse(opened->plaintext.view());
  if (!value) return vault_error(E::Json);
  if (!same_json(*value, reference)) return vault_error(E::DecryptionFailed);
  return {};
}

// Runs before anything is written. A file that is already version 2 is refused here, so repeating
// a migration on its own result makes no second copy.
Status check_v1_source(const VaultFile& file) {
  if (file.format != kVaultFormat || file.version != 1 || file.kdf != kVaultKdf ||
      file.cipher != kVaultCipher) {
    return fail("v1_migration_invalid_source");
  }
  return {};
}

// Steps shared by both variants once the new file is built: the pretty
// record, installed durably with `verify` as the read-back check.
Result<SealedVault> install(const fs::path& vault_path, VaultResult<SealedVault> built,
                            const std::function<VaultStatus(std::string_view)>& verify,
                            FileOps& ops) {
  // The build result arrives unexamined from both callers, so a failed encryption is turned into a
  // migration code here, before the vault path is touched.
  if (!built) return fail("v1_migration_encrypt_failed");
  auto bytes = built->file.write_json_pretty();
  if (!bytes) return fail("v1_migration_serialize_failed");
  if (!write_file_atomically(vault_path, *bytes, verify, ops)) {
    return fail("v1_migration_install_failed");
  }
  return std::move(*built);
}

}  // namespace

Result<fs::path> backup_v1_vault_file(const fs::path& vault_path, FileOps& ops) {
  std::string bytes;
  if (ops.read_file(vault_path, bytes) != 0) return fail("v1_migration_backup_read_failed");
  std::string name = vault_path.filename().native();
  // The name must be valid UTF-8 to be extended as text; otherwise a fixed base name is used.
  if (name.empty() || !is_valid_utf8(name)) name = "vault.enc";
  name += ".v1-backup-" + compact_utc_stamp(utc_now(), 'T') + "Z-" + new_uuid_v4();
  fs::path copy = vault_path;
  copy.replace_filename(name);

  int fd = -1;
  // Exclusive creation refuses an existing name, so an earlier backup cannot be overwritten.
  if (ops.create_exclusive(copy, fd) != 0) return fail("v1_migration_backup_create_failed");
  const char* error = nullptr;
  // The mode is narrowed while the file is still empty, so the vault bytes are not written under
  // wider permissions. The flush is attempted after a complete write.
  if (ops.set_descriptor_mode(fd, 0600) != 0) {
    error = "v1_migration_backup_permissions_failed";
  } else if (write_all(ops, fd, bytes) != 0 || ops.full_fsync(fd) != 0) {
    error = "v1_migration_backup_write_failed";
  }
  if (error == nullptr) {
    // Reading the copy again and comparing it with the bytes held in memory shows that the path
    // gives back what was read from the vault.
    std::string back;
    if (ops.read_file(copy, back) != 0 || back != bytes)
      error = "v1_migration_backup_verify_failed";
  }
  (void)ops.close(fd);
  if (error != nullptr) return fail(error);
  return copy;
}

VaultStatus verify_migrated_vault_file(std::string_view password, const json::Value& reference,
                                       std::string_view bytes) {
  return verify_with([&](const VaultFile& f) { return open_local_vault_file(f, password); },
                     reference, bytes);
}

VaultStatus verify_migrated_remote_assisted_vault_file(std::string_view password,
                                                       std::span<const unsigned char> server_share,
                                                       const json::Value& reference,
                                                       std::string_view bytes) {
  return verify_with(
      [&](const VaultFile& f) {
        return open_remote_assisted_vault_file(f, password, server_share);
      },
      reference, bytes);
}

// The new file keeps the document's own vault_id when that is a string that is not blank. The
// document text itself is sealed as given, even when the id had to be made up.
Result<SealedVault> migrate_vault_v1_to_v2(const fs::path& vault_path, const VaultFile& v1_file,
                                           std::string_view plaintext, std::string_view password,
                                           const KdfParams& params, FileOps& ops) {
  if (auto s = check_v1_source(v1_file); !s) return Err{std::move(s).error()};
  auto reference = json::parse(plaintext);
  if (!reference) return fail("v1_migration_invalid_data");
  std::string vault_id;
  if (reference->is_object()) {
    const auto id = reference->find("vault_id");
    if (id != reference->end() && id->is_string() && !is_blank(id->get_ref<const std::string&>())) {
      vault_id = id->get<std::string>();
    }
  }
  // Reached with an empty id when the document is no object, or its vault_id is missing, not a
  // string or blank.
  if (vault_id.empty()) vault_id = new_uuid_v4();
  // The copy comes before the new file is built and installed, so a later failure still leaves the
  // old bytes beside the vault.
  if (auto copy = backup_v1_vault_file(vault_path, ops); !copy) return Err{std::move(copy).error()};
  return install(
      vault_path, create_local_vault_file(plaintext, password, vault_id, "", params),
      [&](std::string_view bytes) {
        return verify_migrated_vault_file(password, *reference, bytes);
      },
      ops);
}

// Unlike the local variant, the id is not looked up in the document. It takes part in the key
// derivation, so it has to be the same id that later opens use together with the server share.
Result<SealedVault> migrate_remote_assisted_vault_v1_to_v2(
    const fs::path& vault_path, const VaultFile& v1_file, std::string_view plaintext,
    std::string_view password, std::span<const unsigned char> server_share,
    std::string_view vault_id, std::uint32_t server_share_version, const KdfParams& params,
    FileOps& ops) {
  if (auto s = check_v1_source(v1_file); !s) return Err{std::move(s).error()};
  auto reference = json::parse(plaintext);
  if (!reference) return fail("v1_migration_invalid_data");
  if (auto copy = backup_v1_vault_file(vault_path, ops); !copy) return Err{std::move(copy).error()};
  return install(
      vault_path,
      create_remote_assisted_vault_file(plaintext, password, server_share, vault_id,
                                        server_share_version, params),
      [&](std::string_view bytes) {
        return verify_migrated_remote_assisted_vault_file(password, server_share, *reference,
                                                          bytes);
      },
      ops);
}

}  // namespace quillmar
