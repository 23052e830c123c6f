#include "sync_merge/save_steps.h"

#include <memory>
#include <string>

#include "common/json/reader.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/stamping.h"

namespace quillmar {

// Which sealed file a kept document belongs to: every seal draws fresh
// nonces, and the tails of the ciphertexts hold the authentication tags.
struct SealIdentity {
  std::uint64_t generation = 0;
  std::string nonce;
  std::string data_nonce;
  std::string ciphertext_tail;
  std::string data_ciphertext_tail;

  static SealIdentity of(const VaultFile& file) {
    constexpr std::size_t kTail = 32;
    const auto tail = [](const std::string& text) {
      return text.substr(text.size() > kTail ? text.size() - kTail : 0);
    };
    return {file.generation, file.nonce, file.data_nonce, tail(file.ciphertext),
            tail(file.data_ciphertext)};
  }
  bool operator==(const SealIdentity&) const = default;
};

struct SealedDocumentMemo {
  SealIdentity file;
  // The document as sealed in that file.
  WipingVaultData data;
};

namespace {

// The document sealed in the session's file: the kept one when it belongs to
// that file, else decrypted and read.
Result<std::shared_ptr<const VaultData>> last_sealed_document(const UnlockedVault& vault) {
  constexpr std::string_view kUnavailable = "vault_merge_previous_state_unavailable";
  if (const auto& memo = vault.sealed_memo;
      memo && memo->file == SealIdentity::of(vault.vault_file)) {
    return std::shared_ptr<const VaultData>(memo, &memo->data);
  }
  auto plaintext = decrypt_vault_file(vault.vault_file, vault.vault_key);
  if (!plaintext) return fail(std::string(kUnavailable));
  // The reader's error may quote decrypted text: dropped.
  auto previous = json::read_whole_text<VaultData>(plaintext->view());
  plaintext->clear();
  if (!previous) return fail(std::string(kUnavailable));
  return std::make_shared<const WipingVaultData>(std::move(*previous));
}

}  // namespace

Status record_local_field_versions(UnlockedVault& vault) {
  auto previous = last_sealed_document(vault);
  if (!previous) return Err{std::move(previous).error()};
  auto replica = sync_replica_id(vault.data.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  stamp_vault_changes(**previous, vault.data, *replica);
  vault.sealed_memo.reset();
  return {};
}

void remember_sealed_document(UnlockedVault& vault, VaultData&& sealed) {
  vault.sealed_memo = std::make_shared<const SealedDocumentMemo>(
      SealedDocumentMemo{SealIdentity::of(vault.vault_file), std::move(sealed)});
}

void remember_sealed_session_document(UnlockedVault& vault) {
  remember_sealed_document(vault, portable_vault_data(vault.data));
}

}  // namespace quillmar
