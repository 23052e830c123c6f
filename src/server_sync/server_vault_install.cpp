/*
 * Installing and adopting are separate steps: the file is replaced only if the staged bytes open
 * as a candidate, and the session changes only on adoption, so a failed install leaves it as it
 * was.
 */
#include "server_sync/server_vault_install.h"

#include <utility>

namespace quillmar {

DeviceOwnParts::~DeviceOwnParts() {
  // The wipe takes a whole document, so the lists move into a temporary one.
  VaultData held;
  held.drafts = std::move(drafts);
  held.login_history = std::move(login_history);
  wipe_vault_data(held);
}

DeviceOwnParts device_own_parts(const VaultData& data) {
  DeviceOwnParts parts;
  parts.drafts = data.drafts;
  parts.login_history = data.login_history;
  parts.apple_sync = data.apple_sync;
  return parts;
}

void keep_device_own_parts(VaultData& data, const DeviceOwnParts& parts) {
  VaultData replaced;
  // The exchange moves the old lists out before the copies go in, so they are wiped, not just
  // freed.
  replaced.drafts = std::exchange(data.drafts, parts.drafts);
  replaced.login_history = std::exchange(data.login_history, parts.login_history);
  wipe_vault_data(replaced);
  data.apple_sync = parts.apple_sync;
}

Status install_server_vault_file(const std::filesystem::path& vault_path, std::string_view bytes,
                                 const VaultFile& current, const SecretKey& key, bool allow_older,
                                 FileOps& ops) {
  // Serves only as a verdict on the staged bytes; the candidate opened here is dropped.
  const auto opens = [&](std::string_view staged) -> VaultStatus {
    auto candidate = open_sync_candidate_vault(staged, current, key, allow_older);
    if (!candidate) return Err{std::move(candidate).error()};
    return {};
  };
  // The detail (a path, an errno) is not the page's business.
  if (!write_file_atomically(vault_path, bytes, opens, ops)) {
    return fail(std::string(kServerVaultAtomicInstallFailed));
  }
  return {};
}

void adopt_server_candidate(UnlockedVault& session, CandidateVault candidate) {
  session.vault_file = std::move(candidate.file);
  session.data = std::move(candidate.data);
  // Cleared so that nothing memoised before the swap outlives it.
  session.sealed_memo.reset();
  // The candidate was normalised as it was opened.
  session.note_normalised_from_file();
  session.note_change();
}

}  // namespace quillmar
