/*
 * Reads a small JSON file named by an environment variable and serves its device id and tokens
 * through the remote-unlock interface. The factory at the end drives the flow: it looks up the
 * path, has the file read and parsed, moves the strings into an access object and hands that to
 * the caller. Nothing is cached between calls, so each one reads the file again.
 */
#include "shell/test_device_sync.h"

#ifdef QUILLMAR_TEST_HOOKS

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "common/json/codec.h"
#include "common/secret.h"
#include "common/text.h"
#include "server_sync/device_sync_credentials.h"

namespace quillmar {

// The file's contents.
struct TestDeviceSyncFile {
  std::string device_id;
  std::string backup_upload_token;
  std::string device_sync_token;

  // Declaring a destructor suppresses the implicit move constructor, so returning this struct by
  // value may copy the tokens; wiping here clears each copy as it goes out of scope.
  ~TestDeviceSyncFile() {
    wipe(backup_upload_token);
    wipe(device_sync_token);
  }
};

}  // namespace quillmar

namespace quillmar::json {

template <>
struct Describe<TestDeviceSyncFile> {
  using T = TestDeviceSyncFile;
  static constexpr std::string_view name = "struct TestDeviceSyncFile";
  static constexpr auto fields =
      std::make_tuple(required("device_id", &T::device_id),
                      required("backup_upload_token", &T::backup_upload_token),
                      required("device_sync_token", &T::device_sync_token));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

// A test's file is small; anything larger is not one.
constexpr std::size_t kMaxTestDeviceSyncFileBytes = 64 * 1024;

// Overrides just the three calls below; the rest of the interface behaves as the base class
// defines it.
class TestDeviceSyncAccess final : public NotBuiltRemoteUnlock {
 public:
  TestDeviceSyncAccess(std::string device_id, ServerSyncCredentialEnvelope pair)
      : device_id_(std::move(device_id)), pair_(std::move(pair)) {}

  Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view) override {
    LocalDeviceCredential credential;
    credential.device_id = device_id_;
    credential.device_name = "test device";
    return std::optional<LocalDeviceCredential>(std::move(credential));
  }

  Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext&, std::string_view) override {
    return pair_;
  }

  // Stores the pair first, under the trimmed vault id, and hands it out only when that worked, so
  // a caller holding the tokens can rely on their being stored.
  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view) override {
    if (auto s =
            store_device_sync_credentials(trim_white_space(settings.vault_id), device_id_, pair_);
        !s) {
      return Err{std::move(s).error()};
    }
    return pair_;
  }

 private:
  std::string device_id_;
  ServerSyncCredentialEnvelope pair_;
};

Result<TestDeviceSyncFile> read_test_device_sync_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open");
  std::string text;
  // One byte over the limit is asked for, so that size can be told from excess: a file of 65536
  // bytes passes, while a longer one yields 65537 and is refused.
  text.resize(kMaxTestDeviceSyncFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxTestDeviceSyncFileBytes) {
    wipe(text);
    return fail("too large");
  }
  json::Reader reader(text);
  TestDeviceSyncFile file;
  const bool read =
      reader.peek() == json::Token::kObject && json::read_struct(reader, file) && reader.finish();
  // Wiped before the result is looked at, so the raw JSON with its tokens is cleared on both
  // outcomes.
  wipe(text);
  if (!read) return fail("not the expected JSON object");
  return file;
}

}  // namespace

std::unique_ptr<RemoteUnlockAccess> test_device_sync_from_environment() {
  const char* path = std::getenv(kTestDeviceSyncFileVariable);
  // An empty value counts as unset and returns without a message.
  if (path == nullptr || *path == '\0') return nullptr;
  auto file = read_test_device_sync_file(path);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", kTestDeviceSyncFileVariable, file.error().c_str());
    return nullptr;
  }
  ServerSyncCredentialEnvelope pair;
  pair.backup_upload_token = std::move(file->backup_upload_token);
  pair.device_sync_token = std::move(file->device_sync_token);
  return std::make_unique<TestDeviceSyncAccess>(std::move(file->device_id), std::move(pair));
}

}  // namespace quillmar

#endif
