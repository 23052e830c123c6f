// Puts a remote-assisted vault and this device's credential for it into the
// current home and secure store, for the window tests of the remote-assisted
// unlock; or, with --credential, only this device's credential for a vault
// (for window tests whose device tokens come from the testing build's file).
// Prints the device's id and public key, one per line.
//   quillmar-remote-vault-seed <vault path> <password> <share base64> <vault id>
//   quillmar-remote-vault-seed --credential <vault id>
#include <cstdio>
#include <string>

#include "common/secret.h"
#include "remote_unlock/device_credentials.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"

namespace {

// Small costs: the window test opens the vault several times.
constexpr quillmar::KdfParams kSeedKdf{1024, 1, 1};

int seed_credential(const char* vault_id) {
  using namespace quillmar;
  LocalDeviceCredential credential = generate_local_device_credential();
  if (auto saved = save_local_device_credential(vault_id, credential); !saved) {
    std::fprintf(stderr, "the device credential could not be saved: %s\n", saved.error().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", credential.device_id.c_str(), credential.device_public_key.c_str());
  return 0;
}

int seed(const char* vault_path, const char* password, const char* share_text,
         const char* vault_id) {
  using namespace quillmar;
  auto share = base64_decode_exact<32>(share_text);
  if (!share) {
    std::fprintf(stderr, "the share is not base64 of 32 bytes\n");
    return 2;
  }
  VaultData document = VaultData::make_default();
  document.vault_id = vault_id;
  std::string text;
  portable_vault_data(document).write_json(text);
  auto sealed = create_remote_assisted_vault_file(text, password, *share, vault_id, 1, kSeedKdf);
  wipe(text);
  if (!sealed || !write_vault_file_atomically(vault_path, sealed->file) ||
      !update_rollback_anchor(vault_path, sealed->file)) {
    std::fprintf(stderr, "the vault file could not be written\n");
    return 1;
  }
  return seed_credential(vault_id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--credential") return seed_credential(argv[2]);
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s <vault path> <password> <share base64> <vault id>\n"
                 "       %s --credential <vault id>\n",
                 argv[0], argv[0]);
    return 2;
  }
  return seed(argv[1], argv[2], argv[3], argv[4]);
}
