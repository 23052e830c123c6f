// What the hosted sync service answers: every answer reader, the error
// codes of a refused answer, the ciphertext check of a download and the
// receipt check of an upload. The first byte picks the reader (and for a
// refused answer its status), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "common/text.h"
#include "document/settings.h"
#include "fuzz_check.h"
#include "server_sync/remote_backups.h"
#include "server_sync/remote_vault_list.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_messages.h"

using namespace quillmar;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// Refusing the body or its ciphertext is a fair outcome; only a download that passes both steps is
// held to the digest rules.
void download(std::string_view body) {
  auto read = ServerEncryptedVaultDownload::from_json_bytes(body);
  if (!read) return;
  auto decoded = decode_server_ciphertext(*read);
  if (!decoded) return;
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                               decoded->bytes.size());
  // The digest is computed again from the decoded bytes, so a decoder that merely copied the
  // service's hash would fail here. The service's own hash is compared without regard to case,
  // because hex digits may come in either.
  check(decoded->sha256_hex == sha256_hex(bytes), "the decoded digest is not of the bytes");
  check(equals_ignoring_ascii_case(decoded->sha256_hex, read->sha256_hash),
        "a ciphertext passed with another digest than the service sent");
}

// A history version as the page receives it reads back the same.
void backup_round_trip(const ServerSyncBackup& backup) {
  std::string written;
  backup.write_json(written);
  auto again = ServerSyncBackup::from_json_bytes(written);
  check(static_cast<bool>(again), "a written history version does not read back");
  // A failed check aborts, so again holds a value from here on. Each field is compared by itself,
  // which leaves the spelling of the incoming JSON out of the matter.
  check(again->id == backup.id && again->sha256_hash == backup.sha256_hash &&
            again->size_bytes == backup.size_bytes && again->version_tag == backup.version_tag &&
            again->created_at == backup.created_at,
        "a history version reads back different");
}

void vault_summary_round_trip(const RemoteVaultSummary& vault) {
  std::string written;
  vault.write_json(written);
  auto again = RemoteVaultSummary::from_json_bytes(written);
  check(static_cast<bool>(again), "a written vault summary does not read back");
  check(again->account_id == vault.account_id && again->vault_id == vault.vault_id &&
            again->sha256_hash == vault.sha256_hash && again->size_bytes == vault.size_bytes &&
            again->version_tag == vault.version_tag && again->updated_at == vault.updated_at,
        "a vault summary reads back different");
}

// Plays an upload of the six bytes "sealed" whose answer is the fuzzed body. The receipt may pass
// only if the body names that digest, in either case, and the size 6.
void backup_answer(std::string_view body) {
  auto read = ServerBackupEnvelope::from_json_bytes(body);
  if (!read) return;
  backup_round_trip(read->backup);
  const std::string digest = sha256_hex("sealed");
  // The rule must hold whichever way the waiting flag is set, so the same envelope is tried with
  // both.
  for (const bool waiting : {false, true}) {
    auto receipt = verify_backup_upload_receipt(BackupUploadAnswer{*read, waiting}, digest, 6);
    // A refused receipt is the usual result, since few bodies carry the right digest and size.
    if (!receipt) continue;
    // A receipt passes only for what was sent.
    check(equals_ignoring_ascii_case(receipt->sha256_hash, digest) && receipt->size_bytes == 6,
          "a receipt of other bytes passed");
  }
}

// The body need not be a readable error envelope. Whatever it holds, each sign-in mode must still
// yield a code that is not empty, while the envelope reader and the write errors are only run,
// with their results dropped.
void refused(std::string_view body, long status) {
  (void)ServerSyncErrorEnvelope::from_json_bytes(body);
  for (const auto mode : {ServerSyncAuthMode::kAuthenticatorCode, ServerSyncAuthMode::kDeviceToken,
                          ServerSyncAuthMode::kBackupToken}) {
    const std::string code = server_sync_http_error({status, std::string(body), {}}, mode);
    check(!code.empty(), "a refused answer gave no code");
  }
  // The same status and body go through both schema values, with "fallback" as the text handed in
  // for either.
  for (const std::uint32_t schema : {0u, 1u}) {
    (void)server_sync_write_error({status, std::string(body), {}}, schema, "fallback");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte to read. An input of one byte is allowed and gives the
  // chosen reader an empty body.
  if (size == 0 || size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      download(body);
      break;
    // These readers get no property check; the body only has to pass through them without a crash.
    case 1:
      (void)ServerEncryptedVaultSummary::from_json_bytes(body);
      (void)ServerEncryptedVaultEnvelope::from_json_bytes(body);
      break;
    case 2:
      if (auto read = ServerSyncBackup::from_json_bytes(body)) backup_round_trip(*read);
      break;
    case 3:
      backup_answer(body);
      break;
    case 4:
      // One list body can carry many versions, and each of them must survive the round trip by
      // itself.
      if (auto read = ServerBackupListEnvelope::from_json_bytes(body)) {
        for (const ServerSyncBackup& backup : read->backups) backup_round_trip(backup);
      }
      break;
    case 5:
      (void)ServerDeleteOldBackupsEnvelope::from_json_bytes(body);
      break;
    case 6:
      if (auto read = RemoteVaultSummary::from_json_bytes(body)) vault_summary_round_trip(*read);
      break;
    case 7:
      // The list is also written out whole, with the text dropped, after each vault in it has
      // passed its own round trip.
      if (auto read = RemoteVaultListEnvelope::from_json_bytes(body)) {
        for (const RemoteVaultSummary& vault : read->vaults) vault_summary_round_trip(vault);
        (void)write_remote_vault_list(read->vaults);
      }
      break;
    case 8:
      (void)ServerSyncCredentialEnvelope::from_json_bytes(body);
      break;
    // Only remainder 9 arrives here, so the tens of the first byte are free to choose the status:
    // 9 gives 400, 19 gives 407, and 249, the largest, gives 24 * 7 = 168 and so 568.
    default:
      // Statuses around the ones the service uses, and some it never sends.
      refused(body, 400 + data[0] / 10 * 7 % 200);
      break;
  }
  return 0;
}
