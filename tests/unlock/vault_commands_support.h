// A vault created on disk through the command bodies, the shared state the
// unlock and lock commands work on, and a real version-1 file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "storage/base64.h"
#include "storage/create_vault.h"
#include "storage/session_support.h"
#include "storage/vault_state.h"
#include "unlock/unlock_commands.h"

namespace quillmar::testing {

inline constexpr std::string_view kMasterPassword = "Kq7vz3mx9pw2rt5ny";
inline constexpr std::string_view kNewMasterPassword = "Zt4#mw9Lq2vx8Rnp!";

class VaultCommandTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    path_ = dir_ / "vault.enc";
  }

  void create() {
    ASSERT_TRUE(create_vault(SecretString(kMasterPassword), path_.string(), "", kTestKdf));
  }

  Result<VaultData> unlock(std::string_view password = kMasterPassword) {
    return unlock_vault(state_, SecretString(password), path_.string(), kTestKdf);
  }

  // The open session, or null.
  UnlockedVault* session() {
    auto slot = state_.session.lock();
    if (!slot || !**slot) return nullptr;
    return &***slot;
  }

  // A version-1 file holding `data`, sealed under `password` with test costs.
  void write_v1_vault(const VaultData& data, std::string_view password = kMasterPassword) {
    VaultFile header = sample_v1_file();
    header.kdf_params = kTestKdf;
    const Salt salt = random_salt();
    header.salt = base64_encode(salt);
    auto key = derive_password_key(password, salt, kTestKdf);
    ASSERT_TRUE(key);
    std::string text;
    data.write_json(text);
    auto sealed = reseal_vault_file(text, header, *key);
    ASSERT_TRUE(sealed);
    write_file(path_, *sealed->write_json_pretty());
  }

  static Record note(std::string id, std::string title) {
    Record record;
    record.id = std::move(id);
    record.title = std::move(title);
    return record;
  }

  fs::path path_;
  VaultState state_;
};

}  // namespace quillmar::testing
