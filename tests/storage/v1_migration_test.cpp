/*
 * Checks the conversion of a version-1 vault file into a sealed version-2 file at the same path.
 * The fixture writes a header with made-up sealed bytes and the tests hand over the plaintext
 * themselves, so nothing here has to open the version-1 file. Successful runs are judged mostly
 * from disk: the new file is reopened and the dated copy must hold the old bytes. Failing runs use
 * scripted file operations; the error text tells which step stopped, and the count of dated copies
 * how far the migration had come. The last test calls the read-back check directly.
 */
#include "storage/v1_migration.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "scripted_file_ops.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using namespace quillmar::testing;

constexpr std::string_view kPassword = "correct horse";
// The 1.0 and the non-ASCII letter would expose a migration that parsed and rewrote the document
// instead of sealing the given bytes.
constexpr std::string_view kPlaintext = R"({"vault_id":"v1-vault","records":[{"n":1.0,"t":"é"}]})";
const std::vector<unsigned char> kShare(32, 0x42);

// A read of a staging file that hands back other bytes: the same header with
// another generation.
void tamper_staging(const fs::path& path, std::string& bytes) {
  // Reads of the vault and of its dated copy pass unchanged, because only staging names contain
  // this marker. The fault therefore strikes after the backup has been verified.
  if (path.filename().native().find(".txn-") == std::string::npos) return;
  bytes.insert(bytes.find('\n'), " ");
  // The 15 characters replaced are the quoted name (12), the colon, the space and the digit. The
  // result still parses as a record, so the migration has to notice the difference itself.
  bytes.replace(bytes.find("\"generation\": 1"), 15, "\"generation\": 2");
}

class V1Migration : public TempDirTest {
 protected:
  // The base class goes first because it provides dir_. The exact text written is kept in
  // v1_bytes_, so later checks compare bytes and not parsed records.
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ / "vault.enc";
    v1_ = sample_v1_file();
    v1_bytes_ = *v1_.write_json_pretty();
    write_file(path_, v1_bytes_);
  }

  Result<SealedVault> migrate(std::string_view plaintext = kPlaintext,
                              FileOps& ops = system_file_ops()) {
    return migrate_vault_v1_to_v2(path_, v1_, plaintext, kPassword, kTestKdf, ops);
  }

  // Lists only the dated copies. The single previous copy, which a successful install also leaves
  // behind, has another name and is not counted.
  std::vector<std::string> copies() {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir_)) {
      if (name.find(".v1-backup-") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  fs::path path_;
  VaultFile v1_;
  std::string v1_bytes_;
};

TEST_F(V1Migration, LocalVaultBecomesVersionTwoWithAKeptCopy) {
  // The clock stands still, so both the created_at value and the time in the copy's name can be
  // checked exactly: 890,000,000 ns appears as .890 in each.
  TestClock clock(utc(2025, 3, 4, 5, 6, 7, 890'000'000));
  ScopedClock use(clock);
  auto migrated = migrate();
  ASSERT_TRUE(migrated) << migrated.error();
  const VaultFile& f = migrated->file;
  EXPECT_EQ(f.version, 2u);
  EXPECT_EQ(f.generation, 1u);
  EXPECT_EQ(f.key_mode, VaultKeyMode::Local);
  EXPECT_EQ(f.vault_id, "v1-vault");
  EXPECT_EQ(f.display_name, "");
  EXPECT_EQ(f.created_at, "2025-03-04T05:06:07.890+00:00");

  EXPECT_EQ(read_file(path_), *f.write_json_pretty());
  EXPECT_EQ(mode_of(path_), 0600u);
  // The old bytes survive twice after a success: here as the previous copy of the replaced file,
  // and below as the dated copy.
  EXPECT_EQ(read_file(previous_copy_path(path_)), v1_bytes_);
  EXPECT_FALSE(has_staging_leftovers(dir_));
  auto opened = open_vault_file(*read_vault_file(path_), kPassword);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), kPlaintext);
  EXPECT_TRUE(opened->key == migrated->key);

  const auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  // The name is the vault's file name, the UTC time to the millisecond and a random UUID; the
  // fixed 4 and the [89ab] are the version and variant digits of UUID version 4.
  EXPECT_TRUE(std::regex_match(
      kept[0],
      std::regex(
          R"(vault\.enc\.v1-backup-20250304T050607\.890Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << kept[0];
  EXPECT_EQ(read_file(dir_ / kept[0]), v1_bytes_);
  EXPECT_EQ(mode_of(dir_ / kept[0]), 0600u);
}

TEST_F(V1Migration, VaultIdFromTheDocument) {
  struct Case {
    const char* name;
    std::string plaintext;
    std::string vault_id;  // empty: a new UUID
  };
  // An id is taken over exactly, spaces included, but one of only white space counts as absent.
  // Any valid JSON is accepted as a document, even an array, which has no place for an id.
  const Case cases[] = {
      {"id kept untrimmed", R"({"vault_id":" a b "})", " a b "},
      {"blank id", R"({"vault_id":" \t"})", ""},
      {"id not text", R"({"vault_id":7})", ""},
      {"no id", R"({"records":[]})", ""},
      {"not an object", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    // The previous case left a version-2 file here, so each case starts by putting the version-1
    // bytes back.
    write_file(path_, v1_bytes_);
    auto migrated = migrate(c.plaintext);
    ASSERT_TRUE(migrated) << c.name << ": " << migrated.error();
    if (c.vault_id.empty()) {
      EXPECT_TRUE(std::regex_match(migrated->file.vault_id, std::regex("[0-9a-f-]{36}"))) << c.name;
    } else {
      EXPECT_EQ(migrated->file.vault_id, c.vault_id) << c.name;
    }
    // The document comes back as it was given, so a newly made id lives in the header only and is
    // not written into the document.
    EXPECT_EQ(open_vault_file(migrated->file, kPassword)->plaintext.view(), c.plaintext) << c.name;
  }
}

TEST_F(V1Migration, RemoteAssistedVaultUsesTheCallersIdAndTheShare) {
  auto migrated = migrate_remote_assisted_vault_v1_to_v2(path_, v1_, kPlaintext, kPassword, kShare,
                                                         "remote-id", 3, kTestKdf);
  ASSERT_TRUE(migrated) << migrated.error();
  // The document names itself "v1-vault", yet the caller's id wins on this road.
  EXPECT_EQ(migrated->file.vault_id, "remote-id");
  EXPECT_EQ(migrated->file.key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(migrated->file.server_share_version, 3u);
  auto opened = open_remote_assisted_vault_file(*read_vault_file(path_), kPassword, kShare);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext.view(), kPlaintext);
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(V1Migration, SourceAndDataRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(VaultFile&)> change;
    std::string plaintext;
    const char* error;
  };
  const Case cases[] = {
      {"cipher case", [](VaultFile& f) { f.cipher = "XChaCha20Poly1305"; }, std::string(kPlaintext),
       "v1_migration_invalid_source"},
      {"version 2", [](VaultFile& f) { f.version = 2; }, std::string(kPlaintext),
       "v1_migration_invalid_source"},
      {"other kdf", [](VaultFile& f) { f.kdf = "scrypt"; }, std::string(kPlaintext),
       "v1_migration_invalid_source"},
      {"other format", [](VaultFile& f) { f.format = "other"; }, std::string(kPlaintext),
       "v1_migration_invalid_source"},
      {"not JSON", [](VaultFile&) {}, "{\"vault_id\":", "v1_migration_invalid_data"},
  };
  // Each case changes its own copy of the header, and both entry points must refuse it with the
  // same error.
  for (const auto& c : cases) {
    VaultFile file = v1_;
    c.change(file);
    auto local = migrate_vault_v1_to_v2(path_, file, c.plaintext, kPassword, kTestKdf);
    auto remote = migrate_remote_assisted_vault_v1_to_v2(path_, file, c.plaintext, kPassword,
                                                         kShare, "id", 1, kTestKdf);
    ASSERT_FALSE(local) << c.name;
    ASSERT_FALSE(remote) << c.name;
    EXPECT_EQ(local.error(), c.error) << c.name;
    EXPECT_EQ(remote.error(), c.error) << c.name;
    // A lone vault.enc proves that header and document are checked before the dated copy is made.
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"vault.enc"}) << c.name;
  }
}

TEST_F(V1Migration, FailuresLeaveTheVersionOneFileInPlace) {
  struct Case {
    const char* name;
    // Maps a file operation to the number of the call that fails. The first write_some writes the
    // dated copy and the second the staging file; the second read_file is the copy's read-back,
    // after the source was read.
    std::map<std::string, int> fail_call;
    bool tamper = false;
    KdfParams params = kTestKdf;
    const char* error;
    // Dated copies expected afterwards. Once created, a copy stays even if a later step fails, so
    // only a failed create gives 0.
    std::size_t copies;
  };
  const Case cases[] = {
      {"copy create",
       {{"create_exclusive", 1}},
       false,
       kTestKdf,
       "v1_migration_backup_create_failed",
       0},
      {"copy mode",
       {{"set_descriptor_mode", 1}},
       false,
       kTestKdf,
       "v1_migration_backup_permissions_failed",
       1},
      {"copy write", {{"write_some", 1}}, false, kTestKdf, "v1_migration_backup_write_failed", 1},
      {"copy flush", {{"full_fsync", 1}}, false, kTestKdf, "v1_migration_backup_write_failed", 1},
      {"copy read back",
       {{"read_file", 2}},
       false,
       kTestKdf,
       "v1_migration_backup_verify_failed",
       1},
      {"key derivation", {}, false, KdfParams{0, 0, 0}, "v1_migration_encrypt_failed", 1},
      {"staging write", {{"write_some", 2}}, false, kTestKdf, "v1_migration_install_failed", 1},
      {"staging read back differs", {}, true, kTestKdf, "v1_migration_install_failed", 1},
      {"rename", {{"rename", 1}}, false, kTestKdf, "v1_migration_install_failed", 1},
  };
  for (const auto& c : cases) {
    // Copies from the case before are removed so that the count belongs to this case; a new ops
    // object below likewise starts its call counts afresh.
    for (const auto& name : copies()) fs::remove(dir_ / name);
    write_file(path_, v1_bytes_);
    ScriptedFileOps ops;
    ops.fail_call = c.fail_call;
    if (c.tamper) ops.after_read = tamper_staging;
    auto migrated = migrate_vault_v1_to_v2(path_, v1_, kPlaintext, kPassword, c.params, ops);
    ASSERT_FALSE(migrated) << c.name;
    EXPECT_EQ(migrated.error(), c.error) << c.name;
    EXPECT_EQ(read_file(path_), v1_bytes_) << c.name;
    EXPECT_EQ(copies().size(), c.copies) << c.name;
    EXPECT_FALSE(has_staging_leftovers(dir_)) << c.name;
  }
}

TEST_F(V1Migration, UnreadableVaultFileAndUnsealableId) {
  fs::remove(path_);
  // The header passed in is still valid, so the missing file is first noticed when its bytes are
  // read for the copy.
  auto unreadable = migrate();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "v1_migration_backup_read_failed");

  // A vault id that is not UTF-8 cannot be sealed (its associated data is
  // JSON), so a built record always serialises.
  write_file(path_, v1_bytes_);
  auto unwritable = migrate_remote_assisted_vault_v1_to_v2(path_, v1_, kPlaintext, kPassword,
                                                           kShare, "id-\xff", 1, kTestKdf);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "v1_migration_encrypt_failed");
  EXPECT_EQ(read_file(path_), v1_bytes_);
}

TEST_F(V1Migration, CopiesInTheSameMillisecondGetDistinctNames) {
  TestClock clock(utc(2025, 3, 4, 5, 6, 7, 890'000'000));
  ScopedClock use(clock);
  // With the clock fixed, the two names share their time part and only the random UUID keeps them
  // apart.
  auto a = backup_v1_vault_file(path_);
  auto b = backup_v1_vault_file(path_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(copies().size(), 2u);
  EXPECT_EQ(a->parent_path(), dir_);

  // A path without a usable file name still gets a named copy.
  const fs::path bare = dir_ / "sub" / "\xff.enc";
  fs::create_directories(bare.parent_path());
  write_file(bare, "bytes");
  auto named = backup_v1_vault_file(bare);
  ASSERT_TRUE(named);
  // rfind from position 0 tests for a prefix. The name falls back to "vault.enc" because the byte
  // 0xff cannot occur in UTF-8 text.
  EXPECT_EQ(named->filename().native().rfind("vault.enc.v1-backup-20250304T050607.890Z-", 0), 0u);
}

TEST_F(V1Migration, ReadBackChecks) {
  auto sealed = create_local_vault_file(kPlaintext, kPassword, "v1-vault", "", kTestKdf);
  ASSERT_TRUE(sealed);
  const std::string bytes = *sealed->file.write_json_pretty();
  const auto reference = *json::parse(kPlaintext);
  auto as_int = reference;
  // Differs from the reference only in the type of one number, so a refusal shows that the
  // comparison tells 1.0 from 1.
  as_int["records"][0]["n"] = 1u;

  struct Case {
    const char* name;
    std::string_view password;
    const json::Value* reference;
    std::string bytes;
    std::optional<E::Code> code;
  };
  // A document that differs is reported with the same code as a wrong password; bytes that are not
  // a vault record give a JSON error instead.
  const Case cases[] = {
      {"same document", kPassword, &reference, bytes, std::nullopt},
      {"1.0 is not 1", kPassword, &as_int, bytes, E::DecryptionFailed},
      {"wrong password", "wrong", &reference, bytes, E::DecryptionFailed},
      {"not a record", kPassword, &reference, "{}", E::Json},
  };
  for (const auto& c : cases) {
    auto checked = verify_migrated_vault_file(c.password, *c.reference, c.bytes);
    EXPECT_EQ(checked.has_value(), !c.code) << c.name;
    if (c.code && !checked) {
      EXPECT_EQ(checked.error().code, *c.code) << c.name;
    }
  }

  auto remote = create_remote_assisted_vault_file(kPlaintext, kPassword, kShare, "r", 1, kTestKdf);
  const std::string remote_bytes = *remote->file.write_json_pretty();
  EXPECT_TRUE(
      verify_migrated_remote_assisted_vault_file(kPassword, kShare, reference, remote_bytes));
  // Right length but another value, so the refusal comes from the share itself and not from a
  // length check.
  const std::vector<unsigned char> other_share(32, 0x43);
  EXPECT_FALSE(
      verify_migrated_remote_assisted_vault_file(kPassword, other_share, reference, remote_bytes));
}

}  // namespace
}  // namespace quillmar
