/*
 * Remembers the newest known state of a vault file in the secure store and refuses a file that
 * falls behind it. Updating writes the record as JSON under a key derived from the vault id, then
 * reads it back to prove it was kept. Checking loads that record and compares id, generation and
 * file hash. Installing joins a durable write with an update and puts the former file back if the
 * update fails. Files of a version other than 2 pass through updates and checks untouched.
 */
#include "storage/rollback_anchor.h"

#include <system_error>

#include "common/hash.h"
#include "common/json/codec.h"
#include "platform/secure_store.h"

namespace quillmar::json {

template <>
struct Describe<RollbackAnchor> {
  using T = RollbackAnchor;
  static constexpr std::string_view name = "struct RollbackAnchor";
  // The order is part of the stored format: it sets the order of the written keys and the meaning
  // of each place in the array form.
  static constexpr auto fields =
      std::make_tuple(required("vault_id", &T::vault_id), required("generation", &T::generation),
                      required("file_hash", &T::file_hash));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(RollbackAnchor)

namespace fs = std::filesystem;
using E = VaultFormatError;

Result<RollbackAnchor> RollbackAnchor::from_json_bytes(std::string_view bytes) {
  json::Reader reader(bytes);
  RollbackAnchor anchor;
  if (auto s = json::read_struct(reader, anchor); !s) return Err{std::move(s).error()};
  // Refuses text left over after the record, which read_struct alone would not notice.
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return anchor;
}

std::string RollbackAnchor::to_json() const {
  std::string out;
  json::write_struct(out, *this);
  return out;
}

std::string rollback_anchor_key(std::string_view vault_id) {
  return secure_store_key("rollback-anchor:", vault_id);
}

VaultResult<std::string> file_sha256_hex(const fs::path& path) {
  std::string bytes;
  // A nonzero result is an errno value, turned into its message for the error.
  if (int e = system_file_ops().read_file(path, bytes)) {
    return vault_error(E::Io, std::generic_category().message(e));
  }
  return sha256_hex(bytes);
}

VaultStatus update_rollback_anchor(const fs::path& path, const VaultFile& file) {
  if (file.version != 2) return {};
  std::error_code ec;
  // With `ec` a failed lookup gives false instead of throwing, so a path that cannot be examined
  // counts as no file and nothing is anchored.
  if (!fs::is_regular_file(path, ec)) return {};
  auto hash = file_sha256_hex(path);
  if (!hash) return Err{std::move(hash).error()};
  return update_rollback_anchor_hashed(file, std::move(*hash));
}

VaultStatus update_rollback_anchor_hashed(const VaultFile& file, std::string file_hash) {
  // Tested here as well because saving calls this function directly, with the hash taken during
  // the write.
  if (file.version != 2) return {};
  // The former anchor is not consulted, so a lower generation can replace a higher one. Putting a
  // former file back in install_vault_bytes_anchored relies on this.
  const RollbackAnchor anchor{file.vault_id, file.generation, std::move(file_hash)};
  const std::string text = anchor.to_json();
  const std::string key = rollback_anchor_key(file.vault_id);
  const std::span<const unsigned char> value(reinterpret_cast<const unsigned char*>(text.data()),
                                             text.size());
  if (auto s = secure_store_write(key, value); !s) return vault_error(E::DecryptionFailed);
  // A write reported as done is not enough: the entry must be there, parse, and equal what was
  // meant, or the caller learns that the file is not anchored.
  auto back = secure_store_read(key);
  if (!back || !*back) return vault_error(E::DecryptionFailed);
  auto stored = RollbackAnchor::from_json_bytes(
      std::string_view(reinterpret_cast<const char*>((*back)->data()), (*back)->size()));
  if (!stored) return vault_error(E::Json, std::move(stored).error());
  if (!(*stored == anchor)) return vault_error(E::InvalidFormat);
  return {};
}

namespace {

// `file_hash` gives the hash of the file's bytes, or the error of reading them.
template <typename FileHash>
VaultStatus check_anchor(const VaultFile& file, const FileHash& file_hash) {
  if (file.version != 2) return {};
  auto item = secure_store_read(rollback_anchor_key(file.vault_id));
  if (!item) return vault_error(E::DecryptionFailed);
  // No anchor on this device yet, so there is nothing to compare with and the file is accepted.
  // The check does not create one.
  if (!*item) return {};
  auto anchor = RollbackAnchor::from_json_bytes(
      std::string_view(reinterpret_cast<const char*>((*item)->data()), (*item)->size()));
  if (!anchor) return vault_error(E::Json, std::move(anchor).error());
  // Hashed before comparing, so an unreadable file fails the same way
  // whatever the generations say.
  VaultResult<std::string> hash = file_hash();
  if (!hash) return Err{std::move(hash).error()};
  // The entry was looked up by this file's id, so another id inside it means the entry does not
  // belong to this vault.
  if (anchor->vault_id != file.vault_id) return vault_error(E::RollbackDetected);
  // With an anchor at generation 7, a file at 6 is refused, one at 7 passes only with the same
  // hash, and one at 8 passes whatever its hash, since a newer file may have been written
  // elsewhere.
  if (file.generation < anchor->generation) return vault_error(E::RollbackDetected);
  if (file.generation == anchor->generation && *hash != anchor->file_hash) {
    return vault_error(E::RollbackDetected);
  }
  return {};
}

}  // namespace

VaultStatus check_rollback_anchor(const fs::path& path, const VaultFile& file) {
  // Passed as a call so that the file is read only once an anchor has been found and parsed.
  return check_anchor(file, [&path] { return file_sha256_hex(path); });
}

VaultStatus check_rollback_anchor_of_bytes(const VaultFile& file, std::string_view file_bytes) {
  return check_anchor(file,
                      [file_bytes] { return VaultResult<std::string>(sha256_hex(file_bytes)); });
}

Result<void, AnchoredInstallError> install_vault_bytes_anchored(const fs::path& path,
                                                                std::string_view bytes,
                                                                const VaultFile& file,
                                                                FileOps& ops) {
  using Failure = AnchoredInstallError;
  std::string former;
  // Must come before the write, which replaces these bytes. If they cannot be read, a later anchor
  // failure leaves the new file in place.
  const bool had_former = ops.exists(path) && ops.read_file(path, former) == 0;
  if (auto s = write_file_atomically(path, bytes, check_vault_file_bytes, ops); !s) {
    return Err{Failure{Failure::Write, std::move(s).error()}};
  }
  auto anchored = update_rollback_anchor(path, file);
  if (anchored) return {};
  if (had_former) {
    // Best effort: the former file was anchored before; if the store took
    // the new anchor after all, anchoring the former bytes again repairs it.
    if (write_file_atomically(path, former, check_vault_file_bytes, ops)) {
      if (auto former_file = VaultFile::from_json_bytes(former)) {
        (void)update_rollback_anchor(path, *former_file);
      }
    }
  }
  // Answers the first anchoring error even when the former file was put back; the step tells the
  // caller that the write itself had succeeded.
  return Err{Failure{Failure::Anchor, std::move(anchored).error()}};
}

}  // namespace quillmar
