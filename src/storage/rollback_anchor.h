// The rollback anchor: per vault id, the generation and file hash last
// written on this device, kept in the secure store. An intact older copy of a
// version-2 file decrypts fine; the anchor is what refuses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json/stored.h"
#include "storage/durable_write.h"
#include "storage/vault_file.h"

namespace quillmar {

struct RollbackAnchor {
  std::string vault_id;
  std::uint64_t generation = 0;
  std::string file_hash;

  // One object with all three keys (others skipped), or the three-element
  // array form; only white space around it.
  static Result<RollbackAnchor> from_json_bytes(std::string_view bytes);
  // Compact, keys in field order.
  std::string to_json() const;

  bool operator==(const RollbackAnchor&) const = default;
};

QUILLMAR_JSON_DECLARE(RollbackAnchor);

// "rollback-anchor:" and the SHA-256 hex of the vault id exactly as stored.
std::string rollback_anchor_key(std::string_view vault_id);

// SHA-256 hex of the whole file; code 8 when it cannot be read.
VaultResult<std::string> file_sha256_hex(const std::filesystem::path& path);

// After a durable write of `file` to `path`: anchors version-2 files that lie
// there. Codes 8 (hashing), 9, 5 (secure store, or nothing read back) and 0
// (read back differs).
VaultStatus update_rollback_anchor(const std::filesystem::path& path, const VaultFile& file);
// The same for a file just installed whose SHA-256 hex is `file_hash`
// (write_file_atomically_hashed's): nothing is read again.
VaultStatus update_rollback_anchor_hashed(const VaultFile& file, std::string file_hash);

// Before trusting the file at `path` (parsed as `file`): code 7 when the
// anchor names another vault id, a higher generation, or the same generation
// with other bytes; 5, 8 or 9 when the check cannot be made.
VaultStatus check_rollback_anchor(const std::filesystem::path& path, const VaultFile& file);
// The same check of the bytes already read from the file (`file` parsed from
// them): the file is not read again, and what is checked is what was parsed.
VaultStatus check_rollback_anchor_of_bytes(const VaultFile& file, std::string_view file_bytes);

// Which step of install_vault_bytes_anchored failed.
struct AnchoredInstallError {
  enum Step { Write, Anchor } step = Write;
  VaultFormatError error;
};

// Durably writes `bytes` (a vault file whose record is `file`) over `path`
// and anchors it. Writers that keep the generation (restore, re-wrap) need
// more than a save does: a failed anchor update would leave a same-generation
// file with other bytes, refused at the next unlock. So when anchoring fails,
// the former bytes go back and are anchored again before the error answers.
Result<void, AnchoredInstallError> install_vault_bytes_anchored(const std::filesystem::path& path,
                                                                std::string_view bytes,
                                                                const VaultFile& file,
                                                                FileOps& ops = system_file_ops());

}  // namespace quillmar
