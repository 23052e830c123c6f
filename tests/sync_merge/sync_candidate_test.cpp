#include "sync_merge/sync_candidate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/save.h"
#include "storage/storage_support.h"
#include "storage/vault_crypt.h"
#include "sync_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using namespace quillmar::testing;

class SyncCandidateTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    session_ = open_vault(dir_ / "vaults" / "My Vault.enc");
  }

  UnlockedVault session_;
};

TEST_F(SyncCandidateTest, ChecksTheHeaderThenOpensAndNormalises) {
  ASSERT_TRUE(save_session(session_));
  ASSERT_TRUE(save_session(session_));  // the current header is generation 3
  const VaultFile current = session_.vault_file;
  auto reseal = [&](std::uint64_t generation, std::string_view text = "{\"vault_id\":\"x\"}") {
    VaultFile base = current;
    base.generation = generation - 1;
    auto next = reseal_vault_file(text, base, session_.vault_key);
    EXPECT_TRUE(next);
    return *next->write_json_pretty();
  };
  auto other_vault = [&] {
    auto sealed = create_local_vault_file("{}", kPassword, "another-vault", "", kTestKdf);
    return *sealed->file.write_json_pretty();
  };
  VaultFile v1_current = sample_v1_file();

  struct Case {
    const char* name;
    std::string bytes;
    const VaultFile* current;
    bool allow_older;
    std::optional<E::Code> code;
  };
  const Case cases[] = {
      {"newer", reseal(4), &current, false, std::nullopt},
      {"same generation", reseal(3), &current, false, std::nullopt},
      {"older", reseal(2), &current, false, E::InvalidFormat},
      {"older allowed", reseal(2), &current, true, std::nullopt},
      {"another vault", other_vault(), &current, false, E::InvalidFormat},
      {"current is version 1", reseal(3), &v1_current, false, E::InvalidFormat},
      {"not JSON", "garbage", &current, false, E::Json},
      {"not a document", reseal(3, "[1,2]"), &current, false, E::Json},
  };
  for (const auto& c : cases) {
    auto candidate =
        open_sync_candidate_vault(c.bytes, *c.current, session_.vault_key, c.allow_older);
    EXPECT_EQ(candidate.has_value(), !c.code) << c.name;
    if (c.code && !candidate) {
      EXPECT_EQ(candidate.error().code, *c.code) << c.name;
    }
    if (candidate) {
      EXPECT_EQ(candidate->data.vault_id, "x") << c.name;
      EXPECT_FALSE(candidate->data.categories.empty()) << c.name << ": normalised";
    }
  }

  SecretKey wrong;
  auto refused = open_sync_candidate_vault(reseal(3), current, wrong, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E::DecryptionFailed);
}

}  // namespace
}  // namespace quillmar
