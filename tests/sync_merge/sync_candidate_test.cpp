/*
 * Checks which sealed files open_sync_candidate_vault accepts beside an open session. The test
 * saves the session twice, copies its file, and makes most candidates by resealing that copy under
 * the session key at a chosen generation. The rows run through two overloads, one taking a flag
 * for older generations and one taking the open document's security metadata. Accepted candidates
 * must come back with their vault id and filled-in categories.
 */
#include "sync_merge/sync_candidate.h"

#include <fmt/format.h>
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
  // The base gets generation - 1 because resealing raises the number by one: reseal(4) starts from
  // a base at 3. The argument must be at least 1, as the unsigned subtraction would wrap at 0.
  auto reseal = [&](std::uint64_t generation, std::string_view text = "{\"vault_id\":\"x\"}") {
    VaultFile base = current;
    base.generation = generation - 1;
    auto next = reseal_vault_file(text, base, session_.vault_key);
    EXPECT_TRUE(next);
    return *next->write_json_pretty();
  };
  // A file created on its own with another vault id. Its row expects InvalidFormat and not
  // DecryptionFailed, so the header must be compared before decryption is tried.
  auto other_vault = [&] {
    auto sealed = create_local_vault_file("{}", kPassword, "another-vault", "", kTestKdf);
    return *sealed->file.write_json_pretty();
  };
  VaultFile v1_current = sample_v1_file();
  // A copy carrying a password change's security state.
  auto secured = [&](std::uint64_t generation, std::uint64_t epoch, std::string_view operation) {
    return reseal(generation,
                  fmt::format(R"({{"vault_id":"x","sync_metadata":{{"security_epoch":{},)"
                              R"("security_operation_id":"{}"}}}})",
                              epoch, operation));
  };
  // The open document after its own change "op-here" (epoch 2).
  SyncMetadata changed_here;
  changed_here.security_epoch = 2;
  changed_here.security_operation_id = "op-here";
  SyncMetadata unchanged;

  // An empty `code` means the candidate is accepted. When `open` is set it selects the metadata
  // overload, and `allow_older` is not read.
  struct Case {
    const char* name;
    std::string bytes;
    const VaultFile* current;
    bool allow_older;
    std::optional<E::Code> code;
    // Older generations only past a security change this document has not.
    const SyncMetadata* open = nullptr;
  };
  // For the metadata rows, generation 2 is older than 3 and passes only with a security change the
  // open document lacks. Against epoch 2 with "op-here", epoch 1 and the same operation are
  // refused, while epoch 2 with "op-there" and epoch 3 are accepted.
  const Case cases[] = {
      {"newer", reseal(4), &current, false, std::nullopt},
      {"same generation", reseal(3), &current, false, std::nullopt},
      {"older", reseal(2), &current, false, E::InvalidFormat},
      {"older allowed", reseal(2), &current, true, std::nullopt},
      {"another vault", other_vault(), &current, false, E::InvalidFormat},
      {"current is version 1", reseal(3), &v1_current, false, E::InvalidFormat},
      {"not JSON", "garbage", &current, false, E::Json},
      {"not a document", reseal(3, "[1,2]"), &current, false, E::Json},
      {"older, no change on either side", reseal(2), &current, false, E::InvalidFormat, &unchanged},
      {"older, from before this computer's change", secured(2, 1, ""), &current, false,
       E::InvalidFormat, &changed_here},
      {"older, after the same change", secured(2, 2, "op-here"), &current, false, E::InvalidFormat,
       &changed_here},
      {"older, another computer's change at once", secured(2, 2, "op-there"), &current, false,
       std::nullopt, &changed_here},
      {"older, a later change", secured(2, 3, "op-there"), &current, false, std::nullopt,
       &changed_here},
      {"older, a change this computer never made", secured(2, 2, "op-there"), &current, false,
       std::nullopt, &unchanged},
  };
  for (const auto& c : cases) {
    auto candidate =
        c.open ? open_sync_candidate_vault(c.bytes, *c.current, session_.vault_key, *c.open)
               : open_sync_candidate_vault(c.bytes, *c.current, session_.vault_key, c.allow_older);
    EXPECT_EQ(candidate.has_value(), !c.code) << c.name;
    if (c.code && !candidate) {
      EXPECT_EQ(candidate.error().code, *c.code) << c.name;
    }
    if (candidate) {
      EXPECT_EQ(candidate->data.vault_id, "x") << c.name;
      // The resealed text holds no categories, so finding some shows that opening filled them in.
      EXPECT_FALSE(candidate->data.categories.empty()) << c.name << ": normalised";
    }
  }

  // Generation 3 was accepted above with the session key, so here the key is what makes opening
  // fail.
  SecretKey wrong;
  auto refused = open_sync_candidate_vault(reseal(3), current, wrong, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E::DecryptionFailed);
}

}  // namespace
}  // namespace quillmar
