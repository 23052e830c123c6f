/*
 * Describes the JSON bodies exchanged with the sync service and runs the requests that upload a
 * sealed vault, add a history version and fetch the server copy. An upload goes from
 * SyncUploadContent through ServerSyncUploadBody::make and write_json to send_sync_request; the
 * status is checked before the answer is parsed. Fetching only parses the answer, so
 * decode_server_ciphertext has to run next to decode the bytes and compare their digest.
 * confirm_server_schema_upgrade chains these steps and then opens the copy with the vault key.
 */
#include "server_sync/sync_messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "server_sync/sync_errors.h"
#include "server_sync/upload_guard.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/sync_candidate.h"

// The answers' nested records are read as objects only.
namespace quillmar::sync_answer_codec {

using json::objects_only::NullableObject;
using json::objects_only::Object;
using json::objects_only::ObjectList;
using json::objects_only::read_answer;
using json::objects_only::required_with;

}  // namespace quillmar::sync_answer_codec

namespace quillmar::json {

// The generation an upload replaces: its number, or null when the caller
// knows none (the key is left out of the history upload altogether).
template <>
struct Codec<ServerSyncUploadBody::ExpectedGeneration> {
  // Two optionals are nested here. The outer one, in the upload body, decides whether the key
  // appears at all; the inner `generation` decides between a number and null. An unset outer value
  // leaves the key out, a set one without a number writes null, and one holding 7 writes 7.
  template <class Out>
  static void write(Out& out, const ServerSyncUploadBody::ExpectedGeneration& expected) {
    Codec<std::optional<std::uint64_t>>::write(out, expected.generation);
  }
};

// Keys in ascending byte order, as the service signs and compares them.
template <>
struct Describe<ServerSyncUploadBody> {
  using T = ServerSyncUploadBody;
  static constexpr std::string_view name = "struct ServerSyncUploadBody";
  // The tuple order carries the key order, so a new key belongs at its sorted place and not at the
  // end. omit_absent is what drops the expected generation when it is unset; without it the
  // history upload could not leave the key out.
  static constexpr auto fields = std::make_tuple(
      field("ciphertext_base64", &T::ciphertext_base64),
      field("expected_previous_generation", &T::expected_previous_generation,
            omit_absent<std::optional<T::ExpectedGeneration>>),
      field("format_version", &T::format_version), field("generation", &T::generation),
      field("operation_id", &T::operation_id), field("rekey", &T::rekey),
      field("security_epoch", &T::security_epoch), field("sha256_hash", &T::sha256_hash),
      field("sync_schema", &T::sync_schema), field("version_tag", &T::version_tag));
};

template <>
struct Describe<ServerEncryptedVaultDownload> {
  using T = ServerEncryptedVaultDownload;
  static constexpr std::string_view name = "struct ServerEncryptedVaultDownload";
  // `updated_at` may be missing from the answer; a missing value for one of the other four keys
  // makes the whole answer unreadable.
  static constexpr auto fields = std::make_tuple(
      required("ciphertext_base64", &T::ciphertext_base64),
      required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
      required("version_tag", &T::version_tag), field("updated_at", &T::updated_at));
};

template <>
struct Describe<ServerEncryptedVaultSummary> {
  using T = ServerEncryptedVaultSummary;
  static constexpr std::string_view name = "struct ServerEncryptedVaultSummary";
  static constexpr auto fields = std::make_tuple(
      required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
      required("version_tag", &T::version_tag), field("updated_at", &T::updated_at));
};

template <>
struct Describe<ServerEncryptedVaultEnvelope> {
  using T = ServerEncryptedVaultEnvelope;
  static constexpr std::string_view name = "struct ServerEncryptedVaultEnvelope";
  static constexpr auto fields = std::make_tuple(
      sync_answer_codec::required_with<sync_answer_codec::Object<ServerEncryptedVaultSummary>>(
          "vault", &T::vault));
};

template <>
struct Describe<ServerSyncBackup> {
  using T = ServerSyncBackup;
  static constexpr std::string_view name = "struct ServerSyncBackup";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("sha256_hash", &T::sha256_hash),
      required("size_bytes", &T::size_bytes), required("version_tag", &T::version_tag),
      required("created_at", &T::created_at));
};

template <>
struct Describe<ServerBackupEnvelope> {
  using T = ServerBackupEnvelope;
  static constexpr std::string_view name = "struct ServerBackupEnvelope";
  // The backup record must be there, while the vault summary may be null or left out, so users of
  // the envelope have to check `vault` before reading it.
  static constexpr auto fields =
      std::make_tuple(sync_answer_codec::required_with<sync_answer_codec::Object<ServerSyncBackup>>(
                          "backup", &T::backup),
                      field_with<sync_answer_codec::NullableObject<ServerEncryptedVaultSummary>>(
                          "vault", &T::vault));
};

template <>
struct Describe<ServerBackupListEnvelope> {
  using T = ServerBackupListEnvelope;
  static constexpr std::string_view name = "struct ServerBackupListEnvelope";
  static constexpr auto fields = std::make_tuple(
      sync_answer_codec::required_with<sync_answer_codec::ObjectList<ServerSyncBackup>>(
          "backups", &T::backups));
};

template <>
struct Describe<ServerDeleteOldBackupsEnvelope> {
  using T = ServerDeleteOldBackupsEnvelope;
  static constexpr std::string_view name = "struct ServerDeleteOldBackupsEnvelope";
  static constexpr auto fields = std::make_tuple(required("deleted", &T::deleted));
};

template <>
struct Describe<RemoteVaultSummary> {
  using T = RemoteVaultSummary;
  static constexpr std::string_view name = "struct RemoteVaultSummary";
  // Unlike the single-vault records above, an entry of the account's list must carry `updated_at`.
  // One entry without it makes the list answer invalid.
  static constexpr auto fields = std::make_tuple(
      required("account_id", &T::account_id), required("vault_id", &T::vault_id),
      required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
      required("version_tag", &T::version_tag), required("updated_at", &T::updated_at));
};

template <>
struct Describe<RemoteVaultListEnvelope> {
  using T = RemoteVaultListEnvelope;
  static constexpr std::string_view name = "struct RemoteVaultListEnvelope";
  static constexpr auto fields = std::make_tuple(
      sync_answer_codec::required_with<sync_answer_codec::ObjectList<RemoteVaultSummary>>(
          "vaults", &T::vaults));
};

template <>
struct Describe<ServerSyncErrorEnvelope> {
  using T = ServerSyncErrorEnvelope;
  static constexpr std::string_view name = "struct ServerSyncErrorEnvelope";
  // Neither key is required, so an empty object reads successfully as an envelope with an empty
  // `error`. Callers therefore test the text and not just whether the read succeeded.
  static constexpr auto fields =
      std::make_tuple(field("error", &T::error), field("current_schema", &T::current_schema));
};

}  // namespace quillmar::json

namespace quillmar {

using sync_answer_codec::read_answer;

// The from_json_bytes functions stay below the Describe specialisations because C++ needs a
// specialisation declared before its first use would instantiate the template.
Result<ServerEncryptedVaultDownload> ServerEncryptedVaultDownload::from_json_bytes(
    std::string_view bytes) {
  return read_answer<ServerEncryptedVaultDownload>(bytes);
}
Result<ServerEncryptedVaultSummary> ServerEncryptedVaultSummary::from_json_bytes(
    std::string_view bytes) {
  return read_answer<ServerEncryptedVaultSummary>(bytes);
}
Result<ServerEncryptedVaultEnvelope> ServerEncryptedVaultEnvelope::from_json_bytes(
    std::string_view bytes) {
  return read_answer<ServerEncryptedVaultEnvelope>(bytes);
}
Result<ServerSyncBackup> ServerSyncBackup::from_json_bytes(std::string_view bytes) {
  return read_answer<ServerSyncBackup>(bytes);
}
// Writes through the same field table that reads the answer, so a renamed key changes both
// directions together.
void ServerSyncBackup::write_json(std::string& out) const { json::write_struct(out, *this); }
Result<ServerBackupEnvelope> ServerBackupEnvelope::from_json_bytes(std::string_view bytes) {
  return read_answer<ServerBackupEnvelope>(bytes);
}
Result<ServerBackupListEnvelope> ServerBackupListEnvelope::from_json_bytes(std::string_view bytes) {
  return read_answer<ServerBackupListEnvelope>(bytes);
}
Result<ServerDeleteOldBackupsEnvelope> ServerDeleteOldBackupsEnvelope::from_json_bytes(
    std::string_view bytes) {
  return read_answer<ServerDeleteOldBackupsEnvelope>(bytes);
}
Result<RemoteVaultSummary> RemoteVaultSummary::from_json_bytes(std::string_view bytes) {
  return read_answer<RemoteVaultSummary>(bytes);
}
void RemoteVaultSummary::write_json(std::string& out) const { json::write_struct(out, *this); }
Result<RemoteVaultListEnvelope> RemoteVaultListEnvelope::from_json_bytes(std::string_view bytes) {
  return read_answer<RemoteVaultListEnvelope>(bytes);
}
Result<ServerSyncErrorEnvelope> ServerSyncErrorEnvelope::from_json_bytes(std::string_view bytes) {
  return read_answer<ServerSyncErrorEnvelope>(bytes);
}

// An unreadable body and one that names no error both give an empty string; a caller cannot tell
// them apart from the result.
std::string service_error_of(std::string_view body) {
  auto envelope = ServerSyncErrorEnvelope::from_json_bytes(body);
  return envelope ? std::move(envelope->error) : std::string();
}

namespace {

// Redirects count as refusals here: 204 passes, 304 does not.
bool http_success(long status) { return status >= 200 && status <= 299; }

// Only a view of the same memory, so `text` must outlive the span.
std::span<const unsigned char> byte_span(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The sync schema a sealed document was written with, before any
// normalisation; none when it does not open or read.
std::optional<std::uint32_t> stored_sync_schema(const VaultFile& file, const SecretKey& key) {
  // The document is decrypted and parsed directly, without going through
  // open_sync_candidate_vault, because that would hide the stored schema number.
  auto text = decrypt_vault_file(file, key);
  if (!text) return std::nullopt;
  auto data = json::read_whole_text<VaultData>(text->view());
  if (!data) return std::nullopt;
  // The complete document is parsed for one number, and only that number leaves the function.
  const WipingVaultData stored(std::move(*data));
  return stored.sync_metadata.schema_version;
}

}  // namespace

// Leaves expected_previous_generation unset; post_server_vault fills it in afterwards and
// post_remote_backup does not, which is how the two bodies differ.
ServerSyncUploadBody ServerSyncUploadBody::make(const SyncUploadContent& content,
                                                std::string version_tag) {
  ServerSyncUploadBody body;
  body.ciphertext_base64 = base64_encode_public(byte_span(content.sealed));
  body.format_version = content.format_version;
  body.generation = content.generation;
  body.operation_id = content.operation_id;
  // Copied, not computed: the caller must supply the digest of the same bytes it passes as
  // `sealed`, since the digest check after a download compares the decoded bytes with it.
  body.sha256_hash = content.sha256_hash;
  body.sync_schema = content.sync_schema;
  body.version_tag = std::move(version_tag);
  // A service still on schema 0 knows no epochs and no rekeys.
  if (content.sync_schema == 0) {
    // Overrides whatever the content carries: schema 0 with epoch 5 and a rekey goes out as epoch
    // 1 without one.
    body.security_epoch = 1;
    body.rekey = false;
  } else {
    // Epochs start at 1, so an unset 0 is sent as 1 while 5 stays 5. rekey_operation_id raises 0
    // in the same way, which keeps the id in step with the epoch sent.
    body.security_epoch = content.security_epoch == 0 ? 1 : content.security_epoch;
    body.rekey = content.rekey;
  }
  return body;
}

std::string ServerSyncUploadBody::write_json() const {
  std::string out;
  // The base64 text makes up nearly all of a large body. The extra amount is only starting
  // capacity; the string grows if the other fields need more.
  out.reserve(ciphertext_base64.size() + 384);
  json::write_struct(out, *this);
  return out;
}

// The id depends on nothing but its four inputs, so repeating a rekey for the same epoch from the
// same replica gives the same id. Changing the seed's layout would break that match with ids
// already sent.
std::string rekey_operation_id(std::string_view account_id, std::string_view vault_id,
                               std::uint64_t security_epoch, std::string_view replica_id) {
  const std::uint64_t epoch = security_epoch == 0 ? 1 : security_epoch;
  // Account "a", vault "v", epoch 0 and replica "r" give the seed "rekey:a:v:1:r".
  const std::string seed = "rekey:" + std::string(account_id) + ":" + std::string(vault_id) + ":" +
                           std::to_string(epoch) + ":" + std::string(replica_id);
  // Keeps 48 of the 64 hex digits, so with its prefix the id is 54 characters long.
  return "rekey-" + sha256_hex(seed).substr(0, 48);
}

Result<std::string> upload_operation_id(const ServerSyncSettings& settings,
                                        std::uint64_t security_epoch, bool rekey) {
  // Each call gives a fresh random id here, so a caller that wants to repeat an upload under the
  // same id has to keep it instead of asking again.
  if (!rekey) return new_uuid_v4();
  // Both ids are trimmed before they enter the seed; otherwise a stray space in the settings would
  // produce another id for the same vault.
  const std::string_view vault_id = trim_white_space(settings.vault_id);
  auto replica = sync_replica_id(vault_id);
  // Without a replica id the call fails. A random id in its place would lose the repeatability a
  // rekey relies on.
  if (!replica) return replica;
  return rekey_operation_id(trim_white_space(settings.account_id), vault_id, security_epoch,
                            *replica);
}

Result<ServerBackupEnvelope> post_remote_backup(const ServerSyncSettings& settings,
                                                std::string_view code,
                                                const SyncUploadContent& content) {
  // Built before the body, so settings or a code that cannot make a request end the call before
  // the vault is encoded.
  auto request = backup_sync_request(settings, "POST", "backups", code);
  if (!request) return Err{std::move(request).error()};
  // The version tag of a history entry is the upload time, whereas post_server_vault takes its tag
  // from the caller.
  const ServerSyncUploadBody body = ServerSyncUploadBody::make(content, now_rfc3339());
  auto response = send_sync_request(*request, body.write_json());
  if (!response) {
    return fail(
        sync_send_failure(response.error(), kBackupUploadFailed, kBackupUploadAnswerInvalid));
  }
  if (!http_success(response->status)) {
    // Passes the schema that was put in the body, because the upgrade code depends on what the
    // service was actually sent.
    return fail(
        server_sync_write_error(std::move(*response), body.sync_schema, kBackupUploadFailed));
  }
  auto envelope = ServerBackupEnvelope::from_json_bytes(response->body);
  // The status was already a success, so this error does not mean that the service stored nothing.
  if (!envelope) return fail(std::string(kBackupUploadAnswerInvalid));
  return envelope;
}

Result<ServerEncryptedVaultEnvelope> post_server_vault(
    const ServerSyncSettings& settings, std::string_view code, const SyncUploadContent& content,
    std::optional<std::uint64_t> expected_previous_generation, std::string_view version_tag) {
  auto request = server_sync_request(settings, "POST", "", code);
  if (!request) return Err{std::move(request).error()};
  ServerSyncUploadBody body = ServerSyncUploadBody::make(content, std::string(version_tag));
  // Always set, even when the caller knows no generation: the key then goes out as null, while a
  // known 7 goes out as 7.
  body.expected_previous_generation =
      ServerSyncUploadBody::ExpectedGeneration{expected_previous_generation};
  auto response = send_sync_request(*request, body.write_json());
  if (!response) {
    return fail(sync_send_failure(response.error(), kVaultUploadFailed, kVaultUploadAnswerInvalid));
  }
  if (!http_success(response->status)) {
    // A refusal falls back to a different text from the one for a failed transport above, so the
    // two remain distinguishable.
    return fail(
        server_sync_write_error(std::move(*response), body.sync_schema, kVaultUploadRefused));
  }
  auto envelope = ServerEncryptedVaultEnvelope::from_json_bytes(response->body);
  if (!envelope) return fail(std::string(kVaultUploadAnswerInvalid));
  return envelope;
}

// For callers that need only the error code and not whether the service itself said the vault is
// missing.
Result<ServerEncryptedVaultDownload> fetch_server_vault(const ServerSyncSettings& settings,
                                                        std::string_view code) {
  bool stated_not_found = false;
  return fetch_server_vault(settings, code, stated_not_found);
}

Result<ServerEncryptedVaultDownload> fetch_server_vault(const ServerSyncSettings& settings,
                                                        std::string_view code,
                                                        bool& stated_not_found) {
  // Cleared first, so an early return cannot leave a value from the caller's previous use.
  stated_not_found = false;
  // A usable code wins; a code that is present but unusable is ignored when
  // the device holds a token.
  Result<PreparedSyncRequest> request = fail(std::string(kDeviceSyncCredentialRequired));
  // `request` starts out as an error, so with neither a usable code nor a device token the call
  // ends with device_sync_credential_required and sends nothing.
  if (is_authenticator_code(code)) {
    request = server_sync_request(settings, "GET", "", code);
  } else if (!is_blank(settings.device_sync_token)) {
    request = device_sync_request(settings);
  }
  if (!request) return Err{std::move(request).error()};
  auto response = send_sync_request(*request);
  if (!response) {
    return fail(sync_send_failure(response.error(), kServerSyncNetworkUnavailable,
                                  kServerSyncResponseInvalid));
  }
  if (!http_success(response->status)) {
    // The flag is stricter than the returned code. A 404 with an empty or unreadable body still
    // maps to server_sync_remote_not_found, but only a body stating "not_found" sets the flag. The
    // body has to be read here, before the response is moved into the mapper.
    if (response->status == 404) {
      auto envelope = ServerSyncErrorEnvelope::from_json_bytes(response->body);
      stated_not_found = envelope && envelope->error == "not_found";
    }
    // The mode tells the mapper which credential was used, so a refused code and a refused device
    // token give different errors.
    return fail(server_sync_http_error(std::move(*response), request->mode));
  }
  auto download = ServerEncryptedVaultDownload::from_json_bytes(response->body);
  if (!download) return fail(std::string(kServerSyncResponseInvalid));
  return download;
}

Result<DecodedServerCiphertext> decode_server_ciphertext(
    const ServerEncryptedVaultDownload& download) {
  auto bytes = base64_decode_public(trim_white_space(download.ciphertext_base64));
  if (!bytes) return fail(std::string(kCiphertextNotBase64));
  // Taken over the decoded bytes, not over the base64 text.
  std::string digest = sha256_hex(std::span<const unsigned char>(*bytes));
  // The service's digest as sent: no trimming, only ASCII case is forgiven.
  if (download.sha256_hash.size() != digest.size() ||
      ascii_lowercase(download.sha256_hash) != digest) {
    return fail(std::string(kCiphertextHashMismatch));
  }
  // Hands on the digest computed here, in lowercase, and not the service's spelling, so later
  // comparisons need no case handling.
  return DecodedServerCiphertext{std::move(*bytes), std::move(digest)};
}

// Loads the file into memory with kMaxVaultFileSize as the limit. Every non-zero read result
// becomes the same error, so the reason for the failure is not passed on.
Result<std::string> read_vault_file_sha256(const std::filesystem::path& path) {
  std::string bytes;
  if (read_file_at_most(path, kMaxVaultFileSize, bytes) != 0) {
    return fail(std::string(kVaultFileUnreadable));
  }
  return sha256_hex(bytes);
}

// The proof holds only if each step succeeds in turn: the copy is fetched, its digest matches, it
// opens with this key against the current file, and it was stored with a non-zero schema.
Result<ConfirmedServerSchema> confirm_server_schema_upgrade(const ServerSyncSettings& settings,
                                                            const VaultFile& current,
                                                            const SecretKey& key,
                                                            std::string_view code) {
  // The cause stays here: the caller only learns that the proof failed.
  const auto refused = [] { return fail(std::string(kSchemaUpgradeConfirmationFailed)); };
  auto download = fetch_server_vault(settings, code);
  if (!download) return refused();
  auto decoded = decode_server_ciphertext(*download);
  if (!decoded) return refused();
  // Borrows the memory of `decoded`, so its bytes must stay in place until the candidate has been
  // opened.
  const std::string_view sealed(reinterpret_cast<const char*>(decoded->bytes.data()),
                                decoded->bytes.size());
  auto candidate = open_sync_candidate_vault(sealed, current, key, /*allow_older=*/false);
  if (!candidate) return refused();
  // Opening normalises the document, which lifts schema 0 to 1: the proof
  // needs the schema the server copy was stored with.
  auto stored = stored_sync_schema(candidate->file, key);
  // A server copy stored with schema 0 is refused here, although its opened document would already
  // show 1. A copy whose schema cannot be read is refused as well.
  if (!stored || *stored == 0) return refused();
  // Returns the very download that was checked along with its digest, so the caller can go on with
  // that copy without fetching again.
  return ConfirmedServerSchema{std::move(*download), std::move(decoded->sha256_hex)};
}

}  // namespace quillmar
