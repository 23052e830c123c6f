#include "remote_unlock/device_credentials.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/json/reader.h"
#include "common/json/secret_text_codec.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/secure_store.h"
#include "server_sync/sync_requests.h"
#include "storage/app_dirs.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "vault/login_history.h"

// Readers of the device file. A named namespace: a unity build joins files,
// and types of an unnamed one in a key table would draw linkage warnings.
namespace quillmar::device_file_codec {

// Vault id to credential; a vault id met twice keeps the later entry.
struct CredentialMap {
  static Status read(json::Reader& reader, std::map<std::string, LocalDeviceCredential>& out);
};

using json::objects_only::required_with;

}  // namespace quillmar::device_file_codec

namespace quillmar::json {

template <>
struct Describe<LocalDeviceCredential> {
  using T = LocalDeviceCredential;
  static constexpr std::string_view name = "struct LocalDeviceCredential";
  static constexpr auto fields = std::make_tuple(
      required("device_id", &T::device_id), required("device_name", &T::device_name),
      required("device_public_key", &T::device_public_key),
      device_file_codec::required_with<json::SecretTextCodec>("device_private_key",
                                                              &T::device_private_key));
};

template <>
struct Describe<LocalDeviceStore> {
  using T = LocalDeviceStore;
  static constexpr std::string_view name = "struct LocalDeviceStore";
  static constexpr auto fields = std::make_tuple(
      device_file_codec::required_with<device_file_codec::CredentialMap>("devices", &T::devices));
};

}  // namespace quillmar::json

namespace quillmar::device_file_codec {

Status CredentialMap::read(json::Reader& reader,
                           std::map<std::string, LocalDeviceCredential>& out) {
  if (reader.peek() != json::Token::kObject) return fail(reader.invalid_type("a map"));
  if (auto s = reader.begin_object(); !s) return s;
  std::map<std::string, LocalDeviceCredential> map;
  std::string vault_id;
  for (;;) {
    auto more = reader.next_key(vault_id);
    if (!more) return Err{std::move(more).error()};
    if (!*more) break;
    LocalDeviceCredential credential;
    if (auto s = json::read_struct(reader, credential); !s) return s;
    map.insert_or_assign(vault_id, std::move(credential));
  }
  out = std::move(map);
  return {};
}

}  // namespace quillmar::device_file_codec

namespace quillmar {
namespace fs = std::filesystem;
namespace {

// The file lists a handful of devices; anything this large is not ours.
constexpr std::size_t kMaxDeviceFileSize = std::size_t{16} << 20;

// Every read-change-write cycle of the device file (and the secure-store
// items that go with its entries) runs under this lock: a command and the
// device-list worker may change the file at once, and one of two overlapping
// cycles would otherwise lose its change.
std::mutex g_device_file_mutex;

std::span<const unsigned char> device_key_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Strict standard base64 into a wiping buffer.
std::optional<SecretBytes> decode_device_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  SecretBytes bytes(decoded->begin(), decoded->end());
  secure_zero(decoded->data(), decoded->capacity());
  return bytes;
}

SecretString encode_seed_base64(std::span<const unsigned char> bytes) {
  std::string text = base64_encode(bytes);
  SecretString secret(text);
  wipe(text);
  return secret;
}

bool holds_private_key(const LocalDeviceStore& store) {
  for (const auto& [vault_id, credential] : store.devices) {
    if (!credential.device_private_key.empty()) return true;
  }
  return false;
}

VaultStatus verify_local_device_store_bytes(std::string_view bytes) {
  auto store = LocalDeviceStore::from_json_bytes(bytes);
  if (!store) return vault_error(VaultFormatError::Json, std::move(store).error());
  if (holds_private_key(*store)) {
    return vault_error(VaultFormatError::InvalidFormat, "a device entry holds a private key");
  }
  return {};
}

Result<LocalDeviceStore> read_store_unlocked() {
  auto path = local_device_store_path();
  if (!path) return Err{std::move(path).error()};
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return LocalDeviceStore{};
  std::string bytes;
  const int error = read_file_at_most(*path, kMaxDeviceFileSize, bytes);
  if (error != 0) {
    wipe(bytes);
    return fail(std::string(kDeviceFileReadFailed));
  }
  // A file of the older layout holds private keys.
  auto store = LocalDeviceStore::from_json_bytes(bytes);
  wipe(bytes);
  if (!store) return fail(std::string(kDeviceFileUnusable));
  return std::move(*store);
}

Status write_store_unlocked(const LocalDeviceStore& store) {
  auto path = local_device_store_path();
  if (!path) return Err{std::move(path).error()};
  // A key never reaches the disk, not even the staging file that the
  // read-back check would refuse.
  if (holds_private_key(store)) return fail(std::string(kDeviceFileWriteFailed));
  const std::string bytes = store.write_json_pretty();
  if (!is_valid_utf8(bytes)) return fail(std::string(kDeviceFileUnusable));
  if (!write_file_atomically(*path, bytes, verify_local_device_store_bytes)) {
    return fail(std::string(kDeviceFileWriteFailed));
  }
  return {};
}

// Moves every private key still kept in the file (the older layout) to its
// secure-store item and blanks it in `store`. The entry of `replaced`, whose
// item the caller is about to set or delete, is only blanked. True when any
// key was found.
Result<bool> move_legacy_keys(LocalDeviceStore& store,
                              std::optional<std::string_view> replaced = std::nullopt) {
  bool found = false;
  for (auto& [vault_id, credential] : store.devices) {
    if (credential.device_private_key.empty()) continue;
    found = true;
    if (replaced && *replaced == vault_id) continue;
    if (!secure_store_write(device_private_key_item_name(vault_id),
                            device_key_bytes(credential.device_private_key.view()))) {
      return fail(std::string(kDeviceKeyMigrationFailed));
    }
  }
  // Blanked only once every item is written: a failure leaves the file as it
  // was, and the next load moves the keys again.
  for (auto& [vault_id, credential] : store.devices) credential.device_private_key.clear();
  return found;
}

// The durable write kept the file's former bytes, private keys and all, as
// "<file>.previous". Rewrite that copy in place as the former entries without
// their keys (`keyless`), zeroing the rest of its old length before cutting it
// off, so the key text is overwritten rather than only unlinked. When that
// fails the copy is removed.
Status scrub_previous_copy(std::string_view keyless) {
  auto path = local_device_store_path();
  if (!path) return Err{std::move(path).error()};
  const fs::path previous = previous_copy_path(*path);
  const int fd = ::open(previous.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return {};
  bool rewritten = false;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string bytes(keyless);
      if (static_cast<std::size_t>(st.st_size) > bytes.size()) {
        bytes.resize(static_cast<std::size_t>(st.st_size), '\0');
      }
      rewritten = write_all(system_file_ops(), fd, bytes) == 0 && platform::full_fsync(fd) == 0 &&
                  ::ftruncate(fd, static_cast<off_t>(keyless.size())) == 0 &&
                  platform::full_fsync(fd) == 0;
    }
    ::close(fd);
  }
  if (rewritten) return {};
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
    return fail(std::string(kDeviceFileWriteFailed));
  }
  return {};
}

// Writes `store`, then, when its former content held private keys, scrubs
// the copy the durable write kept of it.
Status write_store_after_migration(const LocalDeviceStore& store,
                                   const std::optional<std::string>& keyless_former) {
  if (auto s = write_store_unlocked(store); !s) return s;
  if (keyless_former) return scrub_previous_copy(*keyless_former);
  return {};
}

// The store read for a change: legacy keys moved out; `keyless_former` set to
// the former content without keys when there were any.
Result<LocalDeviceStore> read_store_for_change(std::optional<std::string_view> replaced,
                                               std::optional<std::string>& keyless_former) {
  auto store = read_store_unlocked();
  if (!store) return store;
  auto moved = move_legacy_keys(*store, replaced);
  if (!moved) return Err{std::move(moved).error()};
  if (*moved) keyless_former = store->write_json_pretty();
  return store;
}

void write_credential_json(std::string& out, const LocalDeviceCredential& credential) {
  out += "{\n      \"device_id\": ";
  json::write_string(out, credential.device_id);
  out += ",\n      \"device_name\": ";
  json::write_string(out, credential.device_name);
  out += ",\n      \"device_public_key\": ";
  json::write_string(out, credential.device_public_key);
  out += ",\n      \"device_private_key\": ";
  json::write_string(out, credential.device_private_key.view());
  out += "\n    }";
}

}  // namespace

Result<LocalDeviceStore> LocalDeviceStore::from_json_bytes(std::string_view bytes) {
  json::Reader reader(bytes);
  LocalDeviceStore store;
  if (auto s = json::read_struct(reader, store); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return store;
}

std::string LocalDeviceStore::write_json_pretty() const {
  if (devices.empty()) return "{\n  \"devices\": {}\n}";
  std::string out = "{\n  \"devices\": {";
  bool first = true;
  for (const auto& [vault_id, credential] : devices) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::write_string(out, vault_id);
    out += ": ";
    write_credential_json(out, credential);
  }
  out += "\n  }\n}";
  return out;
}

LocalDeviceCredential generate_local_device_credential() {
  SecretBytes seed(crypto_sign_SEEDBYTES);
  random_bytes(seed);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  LocalDeviceCredential credential;
  credential.device_id = new_uuid_v4();
  credential.device_name = local_device_name();
  credential.device_public_key = base64_encode(public_key);
  credential.device_private_key = encode_seed_base64(seed);
  return credential;
}

Result<fs::path> local_device_store_path() {
  const fs::path config = app_data_dir() / "config";
  std::error_code ec;
  if (platform::create_private_directories(config) != 0 || !fs::is_directory(config, ec))
    return fail(std::string(kDeviceDirFailed));
  return config / kDeviceFileName;
}

Result<LocalDeviceStore> read_local_device_store() {
  std::lock_guard lock(g_device_file_mutex);
  return read_store_unlocked();
}

Status write_local_device_store(const LocalDeviceStore& store) {
  std::lock_guard lock(g_device_file_mutex);
  return write_store_unlocked(store);
}

std::string device_private_key_item_name(std::string_view vault_id) {
  return secure_store_key(kDeviceKeyItemPrefix, vault_id);
}

Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
    std::string_view vault_id) {
  std::lock_guard lock(g_device_file_mutex);
  auto store = read_store_unlocked();
  if (!store) return Err{std::move(store).error()};
  auto entry = store->devices.find(std::string(vault_id));
  if (entry == store->devices.end()) return std::optional<LocalDeviceCredential>{};
  if (!entry->second.device_private_key.empty()) {
    // Older layout: every key still in the file moves out in one rewrite,
    // since the file cannot be written while any entry holds one.
    auto moved = move_legacy_keys(*store);
    if (!moved) return Err{std::move(moved).error()};
    const std::string keyless = store->write_json_pretty();
    if (auto s = write_store_after_migration(*store, keyless); !s) return Err{std::move(s).error()};
  }
  auto item = secure_store_read(device_private_key_item_name(vault_id));
  if (!item) return fail(std::string(kDeviceKeyReadFailed));
  if (!*item) return fail(std::string(kDeviceKeyUnavailable));
  const SecretBytes& bytes = **item;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return fail(std::string(kDeviceKeyUnavailable));
  LocalDeviceCredential credential;
  credential.device_id = entry->second.device_id;
  credential.device_name = entry->second.device_name;
  credential.device_public_key = entry->second.device_public_key;
  credential.device_private_key = SecretString(text);
  return std::optional<LocalDeviceCredential>(std::move(credential));
}

Status save_local_device_credential(std::string_view vault_id,
                                    const LocalDeviceCredential& credential) {
  std::lock_guard lock(g_device_file_mutex);
  const std::string item = device_private_key_item_name(vault_id);
  const std::string_view key = credential.device_private_key.view();
  if (!secure_store_write(item, device_key_bytes(key)))
    return fail(std::string(kDeviceKeySaveFailed));
  {
    auto back = secure_store_read(item);
    if (!back || !*back ||
        std::string_view(reinterpret_cast<const char*>((*back)->data()), (*back)->size()) != key) {
      return fail(std::string(kDeviceKeyVerifyFailed));
    }
  }
  std::optional<std::string> keyless_former;
  auto store = read_store_for_change(vault_id, keyless_former);
  if (!store) return Err{std::move(store).error()};
  LocalDeviceCredential entry;
  entry.device_id = credential.device_id;
  entry.device_name = credential.device_name;
  entry.device_public_key = credential.device_public_key;
  store->devices.insert_or_assign(std::string(vault_id), std::move(entry));
  return write_store_after_migration(*store, keyless_former);
}

Status remove_local_device_credential(std::string_view vault_id) {
  std::lock_guard lock(g_device_file_mutex);
  std::optional<std::string> keyless_former;
  auto store = read_store_for_change(vault_id, keyless_former);
  if (!store) return Err{std::move(store).error()};
  store->devices.erase(std::string(vault_id));
  if (auto s = write_store_after_migration(*store, keyless_former); !s) return s;
  return secure_store_delete(device_private_key_item_name(vault_id));
}

std::optional<LocalDeviceCredential> local_device_credential_or_none(std::string_view vault_id) {
  auto credential = load_local_device_credential(trim_white_space(vault_id));
  if (!credential) return std::nullopt;
  return std::move(*credential);
}

Result<LocalDeviceCredential> require_local_device_credential(
    std::optional<LocalDeviceCredential> credential) {
  if (!credential) return fail(std::string(kNoDeviceCredential));
  return std::move(*credential);
}

Result<std::string> sign_remote_unlock_challenge(std::string_view private_key,
                                                 std::string_view challenge) {
  auto seed = decode_device_base64(trim_white_space(private_key));
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) return fail(std::string(kSigningKeyInvalid));
  auto message = base64_decode(trim_white_space(challenge));
  if (!message) return fail(std::string(kSigningChallengeInvalid));
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed->data());
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message->data(), message->size(),
                       secret_key.data());
  return base64_encode(signature);
}

nlohmann::json authenticated_device_proof_payload(std::string_view device_id,
                                                  std::string_view challenge_id,
                                                  std::string_view device_signature) {
  nlohmann::json proof = nlohmann::json::object();
  proof["device_id"] = device_id;
  proof["challenge_id"] = challenge_id;
  proof["device_signature"] = device_signature;
  proof["app_version"] = kAppVersion;
  proof["protocol_capabilities"] = nlohmann::json::array({kSyncCapabilities});
  return proof;
}

}  // namespace quillmar
