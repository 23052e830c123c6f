/*
 * Turns downloaded bytes into a vault document: parse, validate, compare with the open file,
 * decrypt, normalise, stopping at the first step that fails. One entry takes its generation rule
 * from the caller. The other admits older copies first and then judges them by the security fields
 * of the decrypted document.
 */
#include "sync_merge/sync_candidate.h"

#include <utility>

#include "common/json/reader.h"
#include "storage/vault_crypt.h"
#include "vault/normalize.h"

namespace quillmar {

using E = VaultFormatError;

VaultResult<CandidateVault> open_sync_candidate_vault(std::string_view bytes,
                                                      const VaultFile& current,
                                                      const SecretKey& key, bool allow_older) {
  auto file = VaultFile::from_json_bytes(bytes);
  if (!file) return vault_error(E::Json, std::move(file).error());
  if (auto s = file->validate(); !s) return Err{std::move(s).error()};
  // With current.generation at 12, a candidate at 11 fails here unless allow_older is set, while
  // one at 12 passes. These header fields are compared before any decryption.
  const bool acceptable = current.version == 2 && file->version == 2 && file->format_version == 2 &&
                          file->vault_id == current.vault_id &&
                          file->key_mode == current.key_mode &&
                          (allow_older || file->generation >= current.generation);
  if (!acceptable) return vault_error(E::InvalidFormat);
  auto plaintext = decrypt_vault_file(*file, key);
  if (!plaintext) return Err{std::move(plaintext).error()};
  auto data = json::read_whole_text<VaultData>(plaintext->view());
  // The reader's text may quote decrypted content: dropped.
  if (!data) return vault_error(E::Json);
  normalize_vault(*data);
  return CandidateVault{std::move(*file), std::move(*data)};
}

bool holds_unpassed_security_change(const SyncMetadata& candidate, const SyncMetadata& open) {
  if (candidate.security_epoch != open.security_epoch) {
    return candidate.security_epoch > open.security_epoch;
  }
  // At equal epochs an empty operation id on either side cannot show a different change, so the
  // answer is false.
  return !candidate.security_operation_id.empty() && !open.security_operation_id.empty() &&
         candidate.security_operation_id != open.security_operation_id;
}

VaultResult<CandidateVault> open_sync_candidate_vault(std::string_view bytes,
                                                      const VaultFile& current,
                                                      const SecretKey& key,
                                                      const SyncMetadata& open) {
  // Older copies are let in for now because the security epoch can be read only from the decrypted
  // document.
  auto candidate = open_sync_candidate_vault(bytes, current, key, true);
  if (!candidate) return candidate;
  if (candidate->file.generation < current.generation &&
      !holds_unpassed_security_change(candidate->data.sync_metadata, open)) {
    return vault_error(E::InvalidFormat);
  }
  return candidate;
}

}  // namespace quillmar
