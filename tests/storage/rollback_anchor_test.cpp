/*
 * Checks the anchor kept in a secure store, against which a vault file's generation and SHA-256
 * are compared so that an older or altered file is refused. The first tests pin the anchor's key
 * and JSON text. The fixture then writes vault files at path_ and runs updates and checks against
 * store_, whose reads and writes can be made to fail. The usual order is write, anchor, disturb,
 * check; a missing anchor is accepted, so a case that forgot to anchor could pass for the wrong
 * reason. The last tests cover installs that must leave the former file and a matching anchor when
 * they fail.
 */
#include "storage/rollback_anchor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/hash.h"
#include "session_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using namespace quillmar::testing;

TEST(RollbackAnchorKey, Sha256OfTheIdAsStored) {
  for (const std::string id : {"v-1", " v-1 ", "工作", ""}) {
    const std::string key = rollback_anchor_key(id);
    EXPECT_EQ(key, "rollback-anchor:" + sha256_hex(id)) << id;
    // The prefix is 16 characters and the hex digest 64, so the key has 80 whatever the id's
    // length, even for an empty id.
    EXPECT_EQ(key.size(), 80u) << id;
  }
  // Spaces are part of the id: trimming before hashing would make two vaults share one anchor.
  EXPECT_NE(rollback_anchor_key(" v-1 "), rollback_anchor_key("v-1"));
  EXPECT_EQ(rollback_anchor_key("abc"),
            "rollback-anchor:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RollbackAnchorJson, CompactInKeyOrderWithEscapes) {
  EXPECT_EQ((RollbackAnchor{"v-1", 5, "ab"}.to_json()),
            R"({"vault_id":"v-1","generation":5,"file_hash":"ab"})");
  // 18446744073709551615 is the largest 64-bit unsigned value and must be written digit for digit,
  // not through a double. Quote, backslash and newline are escaped, while the Chinese character
  // stays as plain UTF-8.
  EXPECT_EQ((RollbackAnchor{"a\"b\\c\n工", 18446744073709551615u, ""}.to_json()),
            "{\"vault_id\":\"a\\\"b\\\\c\\n工\",\"generation\":18446744073709551615,"
            "\"file_hash\":\"\"}");
}

TEST(RollbackAnchorJson, Reading) {
  const RollbackAnchor want{"v", 7, "h"};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Key order, unknown keys and the array form are tolerated, but the three fields must each be
  // there once with the right type. 7.0 is refused although it equals 7, and 18446744073709551616
  // is one past what 64 bits hold, so it must fail rather than wrap to 0.
  const Case cases[] = {
      {"object", R"({"vault_id":"v","generation":7,"file_hash":"h"})", true},
      {"other key order", R"({"file_hash":"h","generation":7,"vault_id":"v"})", true},
      {"unknown keys skipped", R"({"vault_id":"v","x":[1,{}],"generation":7,"file_hash":"h"})",
       true},
      {"white space around", " \t\r\n{\"vault_id\":\"v\",\"generation\":7,\"file_hash\":\"h\"}\n",
       true},
      {"array form", R"(["v",7,"h"])", true},
      {"missing file_hash", R"({"vault_id":"v","generation":7})", false},
      {"generation -1", R"({"vault_id":"v","generation":-1,"file_hash":"h"})", false},
      {"generation as text", R"({"vault_id":"v","generation":"7","file_hash":"h"})", false},
      {"generation float", R"({"vault_id":"v","generation":7.0,"file_hash":"h"})", false},
      {"generation past 64 bits",
       R"({"vault_id":"v","generation":18446744073709551616,"file_hash":"h"})", false},
      {"hash not text", R"({"vault_id":"v","generation":7,"file_hash":null})", false},
      {"duplicate key", R"({"vault_id":"v","vault_id":"v","generation":7,"file_hash":"h"})", false},
      {"short array", R"(["v",7])", false},
      {"long array", R"(["v",7,"h",1])", false},
      {"trailing value", R"({"vault_id":"v","generation":7,"file_hash":"h"} 1)", false},
      {"not an object", "7", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto anchor = RollbackAnchor::from_json_bytes(c.text);
    EXPECT_EQ(anchor.has_value(), c.ok) << c.name;
    // A text wrongly accepted has already failed above, so its value is compared only where
    // reading was meant to succeed.
    if (anchor && c.ok) {
      EXPECT_EQ(*anchor, want) << c.name;
    }
  }
}

// Gives the store and anchor tests a vault path in the session's directory and a way to put a file
// of a chosen generation there.
class RollbackAnchorTest : public SessionTest {
 protected:
  // A version-2 file at `path_` of generation `generation`.
  VaultFile write_generation(std::uint64_t generation) {
    auto sealed = create_local_vault_file("{}", kPassword, "vault-a", "", kTestKdf);
    EXPECT_TRUE(sealed);
    // The generation is set after the file is created, so two calls can differ in nothing a reader
    // chose but this number. The returned file carries it too, because the checks take the
    // generation from the object they are given.
    sealed->file.generation = generation;
    EXPECT_TRUE(write_vault_file_atomically(path_, sealed->file));
    return sealed->file;
  }

  void SetUp() override {
    // The base set-up has to run first, since path_ is built from its dir_.
    SessionTest::SetUp();
    path_ = dir_ / "vault.enc";
  }

  fs::path path_;
};

TEST_F(RollbackAnchorTest, FileHashIsTheSha256OfItsBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read of the file.
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is hashed.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
    auto hash = file_sha256_hex(path_);
    ASSERT_TRUE(hash) << c.name;
    EXPECT_EQ(*hash, c.hex) << c.name;
  }
  // A missing file is an error, not the hash of empty input.
  EXPECT_FALSE(file_sha256_hex(dir_ / "missing"));
}

TEST_F(RollbackAnchorTest, UpdateStoresTheAnchorOfTheFileOnDisk) {
  const VaultFile file = write_generation(5);
  ASSERT_TRUE(update_rollback_anchor(path_, file));
  // The expected hash is taken from the bytes on disk, not from a fresh serialisation of the
  // object, because the check compares those bytes.
  const RollbackAnchor want{"vault-a", 5, sha256_hex(read_file(path_))};
  EXPECT_EQ(store_.text(rollback_anchor_key("vault-a")), want.to_json());
  EXPECT_TRUE(check_rollback_anchor(path_, file));
}

TEST_F(RollbackAnchorTest, Table) {
  struct Case {
    const char* name;
    // Changes the disk or the store after generation 5 was written and anchored.
    std::function<VaultFile(const VaultFile&)> arrange;
    // Empty means the check must accept the file.
    std::optional<E::Code> code;
  };
  // Each row starts from generation 5, written and anchored. A lower generation is refused, an
  // equal one needs the same bytes, and a higher one passes although its hash is not the anchored
  // one: 9 against 5 is a newer file whose anchor was not stored.
  const Case cases[] = {
      {"same file", [](const VaultFile& f) { return f; }, std::nullopt},
      {"older generation put back", [this](const VaultFile&) { return write_generation(4); },
       E::RollbackDetected},
      {"same generation re-indented",
       [this](const VaultFile& f) {
         std::string text = read_file(path_);
         // One space before the first newline leaves the parsed fields as they were but changes
         // the hash, so only the byte comparison can refuse this file.
         text.insert(text.find('\n'), " ");
         write_file(path_, text);
         return f;
       },
       E::RollbackDetected},
      {"higher generation never anchored", [this](const VaultFile&) { return write_generation(9); },
       std::nullopt},
      {"anchor removed",
       [this](const VaultFile& f) {
         EXPECT_TRUE(store_.remove(rollback_anchor_key("vault-a")));
         return f;
       },
       std::nullopt},
      {"anchor names another vault",
       [this](const VaultFile& f) {
         // The planted anchor has generation 1, below the file's 5, so comparing generations alone
         // would accept it. The vault id has to decide.
         store_.put(rollback_anchor_key("vault-a"), RollbackAnchor{"vault-b", 1, ""}.to_json());
         return f;
       },
       E::RollbackDetected},
      {"anchor not JSON",
       [this](const VaultFile& f) {
         // This text is well-formed JSON but lacks file_hash; an anchor that cannot be read in
         // full is an error and is not treated as absent.
         store_.put(rollback_anchor_key("vault-a"), R"({"vault_id":"vault-a","generation":5})");
         return f;
       },
       E::Json},
      {"store unreadable",
       [this](const VaultFile& f) {
         // An unreadable store must not count as an empty one, or a failing read would let an old
         // file through.
         store_.fail_reads = true;
         return f;
       },
       E::DecryptionFailed},
      {"file gone",
       [this](const VaultFile& f) {
         // The object still says generation 5, the anchored one, but its hash cannot be taken from
         // a missing file.
         fs::remove(path_);
         return f;
       },
       E::Io},
  };
  for (const auto& c : cases) {
    store_.fail_reads = false;
    // Clears what the row before left, reaching into the inner store directly. On the first pass,
    // and after the row that removes the anchor, there is nothing to remove, and that must count
    // as success.
    EXPECT_TRUE(store_.store.remove(rollback_anchor_key("vault-a")));
    const VaultFile five = write_generation(5);
    ASSERT_TRUE(update_rollback_anchor(path_, five)) << c.name;
    const VaultFile on_disk = c.arrange(five);
    auto checked = check_rollback_anchor(path_, on_disk);
    EXPECT_EQ(checked.has_value(), !c.code) << c.name;
    // Both conditions guard the access: error() may be read only when the check failed, and
    // *c.code only when a code is expected.
    if (c.code && !checked) {
      EXPECT_EQ(checked.error().code, *c.code) << c.name;
    }
  }
}

// The unlock checks the bytes it read and parsed, without reading the file
// again: what decides is those bytes, whatever lies on disk by then.
TEST_F(RollbackAnchorTest, CheckOfTheBytesReadJudgesThoseBytes) {
  const VaultFile five = write_generation(5);
  ASSERT_TRUE(update_rollback_anchor(path_, five));
  std::string bytes;
  auto read = read_vault_file(path_, bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(bytes, read_file(path_));
  // With the file gone, the check that follows can pass only by using the bytes handed to it.
  fs::remove(path_);
  EXPECT_TRUE(check_rollback_anchor_of_bytes(*read, bytes));
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::string bytes;
    std::optional<E::Code> code;
  };
  // The older row keeps the anchored bytes, so its hash matches and the generation alone refuses
  // it. The newer row changes the bytes and still passes, since the hash counts only at equal
  // generations.
  const Case cases[] = {
      {"same generation, other bytes", 5, bytes + "\n", E::RollbackDetected},
      {"older generation", 4, bytes, E::RollbackDetected},
      {"newer generation, other bytes", 6, bytes + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    VaultFile file = *read;
    // Only the object changes, so the generation comes from it and the hash from c.bytes, each
    // varied on its own.
    file.generation = c.generation;
    auto checked = check_rollback_anchor_of_bytes(file, c.bytes);
    EXPECT_EQ(checked.has_value(), !c.code) << c.name;
    if (c.code && !checked) {
      EXPECT_EQ(checked.error().code, *c.code) << c.name;
    }
  }
}

TEST_F(RollbackAnchorTest, VersionOneFilesAreNeverAnchoredNorRefused) {
  VaultFile v1 = sample_v1_file();
  write_file(path_, *v1.write_json_pretty());
  EXPECT_TRUE(update_rollback_anchor(path_, v1));
  EXPECT_EQ(store_.writes, 0);
  // With reads failing, any look at the store would turn the check into an error; the counter then
  // confirms that none took place.
  store_.fail_reads = true;
  EXPECT_TRUE(check_rollback_anchor(path_, v1));
  EXPECT_EQ(store_.reads, 0);
}

TEST_F(RollbackAnchorTest, UpdateOfAMissingPathStoresNothing) {
  const VaultFile file = write_generation(3);
  fs::remove(path_);
  // Updating for a path with no file succeeds without writing, so no anchor is left describing a
  // file that is not there.
  EXPECT_TRUE(update_rollback_anchor(path_, file));
  EXPECT_EQ(store_.writes, 0);
  EXPECT_EQ(store_.store.size(), 0u);
}

TEST_F(RollbackAnchorTest, UpdateFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedStore&)> arrange;
    E::Code code;
  };
  // An update succeeds only once the anchor has been read back, so a write that left nothing
  // behind fails just as an outright write error does.
  const Case cases[] = {
      {"write fails", [](ScriptedStore& s) { s.fail_writes = true; }, E::DecryptionFailed},
      {"read back fails", [](ScriptedStore& s) { s.fail_reads = true; }, E::DecryptionFailed},
      {"nothing read back", [](ScriptedStore& s) { s.drop_writes = true; }, E::DecryptionFailed},
  };
  for (const auto& c : cases) {
    ScriptedStore store;
    // Replaces the fixture's store for this row only. It is declared after store and so destroyed
    // before it.
    platform::ScopedSecureStore use(store);
    c.arrange(store);
    const VaultFile file = write_generation(2);
    auto updated = update_rollback_anchor(path_, file);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().code, c.code) << c.name;
  }
}

// A store that hands back another anchor than the one written.
class SwappingStore final : public platform::SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view) override {
    // The vault id is right and the text parses, so only the generation and hash can show that
    // this is not the anchor just written.
    const std::string other = RollbackAnchor{"vault-a", 1, "00"}.to_json();
    return std::optional<SecretBytes>(SecretBytes(other.begin(), other.end()));
  }
  Result<void, int> write(std::string_view, std::span<const unsigned char>) override { return {}; }
  Result<void, int> remove(std::string_view) override { return {}; }
};

TEST_F(RollbackAnchorTest, ReadBackThatDiffersIsInvalidFormat) {
  SwappingStore store;
  platform::ScopedSecureStore use(store);
  const VaultFile file = write_generation(2);
  auto updated = update_rollback_anchor(path_, file);
  ASSERT_FALSE(updated);
  // A readable but different anchor has its own code, apart from the DecryptionFailed given when
  // nothing can be read back.
  EXPECT_EQ(updated.error().code, E::InvalidFormat);
}

TEST_F(RollbackAnchorTest, AnchoredInstallPutsTheFormerFileBackWhenAnchoringFails) {
  const VaultFile five = write_generation(5);
  ASSERT_TRUE(update_rollback_anchor(path_, five));
  const std::string former = read_file(path_);

  // Same generation, other bytes: what a restore or a re-wrap installs.
  auto other = create_local_vault_file("{}", kPassword, "vault-a", "", kTestKdf);
  other->file.generation = 5;
  const std::string bytes = *other->file.write_json_pretty();

  store_.fail_writes = true;
  auto installed = install_vault_bytes_anchored(path_, bytes, other->file);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().step, AnchoredInstallError::Anchor);
  // By the time anchoring fails the new bytes are already in place, so the install has to restore
  // the old ones. The stored anchor was not overwritten and still matches them.
  EXPECT_EQ(read_file(path_), former);
  store_.fail_writes = false;
  EXPECT_TRUE(check_rollback_anchor(path_, five));

  // The same install succeeds once writes work, and moves the anchor to the new bytes although the
  // generation stays 5.
  ASSERT_TRUE(install_vault_bytes_anchored(path_, bytes, other->file));
  EXPECT_EQ(read_file(path_), bytes);
  EXPECT_TRUE(check_rollback_anchor(path_, other->file));
}

TEST_F(RollbackAnchorTest, AnchoredInstallReanchorsTheFormerFileWhenOnlyTheReadBackFailed) {
  const VaultFile five = write_generation(5);
  ASSERT_TRUE(update_rollback_anchor(path_, five));
  auto other = create_local_vault_file("{}", kPassword, "vault-a", "", kTestKdf);
  other->file.generation = 5;

  // The store takes the new anchor but cannot read it back, once.
  class OnceUnreadable final : public platform::SecureStore {
   public:
    explicit OnceUnreadable(platform::SecureStore& inner) : inner_(inner) {}
    Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
      if (!failed_) {
        // Set before returning, so that only the first read fails and later ones reach the inner
        // store.
        failed_ = true;
        return Err{-1};
      }
      return inner_.read(key);
    }
    Result<void, int> write(std::string_view key, std::span<const unsigned char> v) override {
      return inner_.write(key, v);
    }
    Result<void, int> remove(std::string_view key) override { return inner_.remove(key); }

   private:
    platform::SecureStore& inner_;
    bool failed_ = false;
  } flaky(store_.store);
  {
    // Only the install goes through flaky. The check after this block uses store_ again, which
    // shares the same inner store and so sees what was written here.
    platform::ScopedSecureStore use(flaky);
    auto installed =
        install_vault_bytes_anchored(path_, *other->file.write_json_pretty(), other->file);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().step, AnchoredInstallError::Anchor);
  }
  // Putting the old file back is not enough here: the store had already taken the new anchor, with
  // the same generation 5 and another hash, which would refuse the old file. The check passes only
  // if the former anchor was written again.
  EXPECT_TRUE(check_rollback_anchor(path_, five));
}

TEST_F(RollbackAnchorTest, AnchoredInstallWriteFailureLeavesEverything) {
  const VaultFile five = write_generation(5);
  ASSERT_TRUE(update_rollback_anchor(path_, five));
  const std::string former = read_file(path_);
  // The VaultFile passed is valid and only the bytes are bad, so the refusal comes from the bytes,
  // at the Write step, with file and anchor both untouched.
  auto installed = install_vault_bytes_anchored(path_, "not a vault file", five);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().step, AnchoredInstallError::Write);
  EXPECT_EQ(read_file(path_), former);
  EXPECT_TRUE(check_rollback_anchor(path_, five));
}

}  // namespace
}  // namespace quillmar
