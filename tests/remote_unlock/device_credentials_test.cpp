/*
 * Checks how a device's signing key is made, used on challenges and kept in two halves: a JSON
 * file holds the entry with an empty private key, and the secure store holds the key under a name
 * derived from the vault id. The fixture points HOME at a temporary folder and installs a
 * scriptable store, so a test can inspect either half or make it fail. Loading joins the halves
 * again, and keys still found in the file are moved out by a load, a save or a remove. The
 * signing, naming and parsing tests need no fixture.
 */
#include "remote_unlock/device_credentials.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "platform/host_info.h"
#include "platform/secure_store.h"
#include "storage/base64.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// RFC 8032 section 7.1, tests 1 and 2, in standard base64.
constexpr const char* kRfcSeed1 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr const char* kRfcPublic1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Signs the empty message; the second vector signs a single byte.
constexpr const char* kRfcSignature1 =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
constexpr const char* kRfcSeed2 = "TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs=";
constexpr const char* kRfcSignature2 =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";

// Private key texts that stand out in any file they might leak into.
constexpr const char* kLegacyKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
constexpr const char* kLegacyKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

std::string text_of(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A durable write installs a new file: a new inode.
ino_t inode_of(const fs::path& path) {
  // Gives 0 when the file cannot be examined, so a missing file does not stop the test by itself.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The span only borrows the text, which must outlive it.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The key texts need not form a real pair. Saving and loading treat them as plain text, so values
// such as "pub" and "key" will do; only signing decodes a key.
LocalDeviceCredential credential(std::string id, std::string name, std::string public_key,
                                 std::string_view private_key) {
  LocalDeviceCredential c;
  c.device_id = std::move(id);
  c.device_name = std::move(name);
  c.device_public_key = std::move(public_key);
  c.device_private_key = SecretString(private_key);
  return c;
}

// A secure store whose reads and writes can be made to fail or to answer
// other bytes than were stored.
class ScriptedStore final : public platform::SecureStore {
 public:
  // A scripted failure wins over a scripted answer, and that wins over the real content. The
  // answer is copied for each read, so it stays in force until a test resets it.
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    if (fail_reads) return Err{-25308};
    if (read_answer) return std::optional<SecretBytes>(SecretBytes(*read_answer));
    return inner.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    // Returns before inner is touched, so a failed write leaves the item as it was.
    if (fail_writes) return Err{-25299};
    return inner.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override {
    // Unlike the codes for reads and writes, this one shows up in the error text that a test
    // expects.
    if (fail_removes) return Err{-25244};
    return inner.remove(key);
  }

  // Public, so that the fixture's helpers can look at or plant items without going through the
  // switches.
  platform::FakeSecureStore inner;
  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_removes = false;
  std::optional<SecretBytes> read_answer;
};

// Gives each test its own home folder, a fixed computer name and an empty secure store.
class DeviceCredentialsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Set only after the base SetUp, because the value comes from dir_. The optional members make
    // that delay possible.
    home_.emplace("HOME", dir_.string());
    // The blanks are there to be trimmed: generated credentials must carry "Test Desk".
    computer_.emplace("COMPUTERNAME", "  Test Desk  ");
  }

  fs::path config_dir() const { return dir_ / ".local" / "share" / "Quillmar" / "config"; }
  fs::path device_file() const { return config_dir() / "remote-unlock-devices.json"; }

  // Reads the inner store, so the result is the real content even while fail_reads or read_answer
  // is set. A read error and a missing item both give nullopt.
  std::optional<std::string> item(std::string_view vault_id) {
    auto bytes = store_.inner.read(device_private_key_item_name(vault_id));
    if (!bytes || !*bytes) return std::nullopt;
    return text_of(**bytes);
  }

  // Plants a value directly, which lets a test store bytes that are not valid text.
  void put_item(std::string_view vault_id, std::string_view value) {
    ASSERT_TRUE(store_.inner.write(device_private_key_item_name(vault_id), bytes_of(value)));
  }

  // Every file below the application data folder, staging and previous
  // copies included, with its bytes.
  std::vector<std::pair<fs::path, std::string>> files_on_disk() const {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) files.emplace_back(entry.path(), read_file(entry.path()));
    }
    return files;
  }

  // Pass only text that cannot occur by chance. A short key such as "key" would already be found
  // in the member name "device_public_key".
  void expect_no_text_on_disk(std::string_view text) const {
    for (const auto& [path, bytes] : files_on_disk()) {
      EXPECT_EQ(bytes.find(text), std::string::npos) << path;
    }
  }

  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> computer_;
  ScriptedStore store_;
  // Declared after store_, so it is destroyed first and the store is no longer installed when
  // store_ goes away.
  platform::ScopedSecureStore use_store_{store_};
};

// Ed25519 signatures are deterministic, so the result can be compared with the published text
// instead of merely being verified.
TEST(DeviceSignature, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* challenge;
    const char* signature;
  };
  const Case cases[] = {
      {kRfcSeed1, "", kRfcSignature1},
      {kRfcSeed2, "cg==", kRfcSignature2},
      // Both texts are trimmed before decoding.
      {" nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n", "\t", kRfcSignature1},
      {kRfcSeed2, " cg== ", kRfcSignature2},
  };
  for (const auto& c : cases) {
    auto signature = sign_remote_unlock_challenge(c.seed, c.challenge);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(*signature, c.signature) << c.seed << " | " << c.challenge;
    // 64 bytes take 22 groups of three, the last one padded, and 22 times 4 characters is 88.
    EXPECT_EQ(signature->size(), 88u);
  }
}

TEST(DeviceSignature, RefusedKeysAndChallenges) {
  struct Case {
    const char* key;
    const char* challenge;
    const char* error;
  };
  // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text proves nothing and
  // the decoded size has to be checked.
  const Case cases[] = {
      // 31 bytes, URL-safe alphabet, padding left off, 33 bytes, blank.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "", "remote_unlock_device_key_invalid"},
      {"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", "", "remote_unlock_device_key_invalid"},
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", "", "remote_unlock_device_key_invalid"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "", "remote_unlock_device_key_invalid"},
      {"", "", "remote_unlock_device_key_invalid"},
      // The key is judged before the challenge.
      {"AAAA", "%%%%", "remote_unlock_device_key_invalid"},
      {kRfcSeed1, "not base64", "remote_unlock_challenge_invalid"},
      {kRfcSeed1, "cg", "remote_unlock_challenge_invalid"},
      {kRfcSeed1, "c g==", "remote_unlock_challenge_invalid"},
  };
  for (const auto& c : cases) {
    // Trimming touches only the ends of a text, so the blank inside "c g==" still spoils it. "cg"
    // fails because its padding is missing.
    auto signature = sign_remote_unlock_challenge(c.key, c.challenge);
    ASSERT_FALSE(signature) << c.key << " | " << c.challenge;
    EXPECT_EQ(signature.error(), c.error) << c.key << " | " << c.challenge;
  }
}

TEST_F(DeviceCredentialsTest, GeneratedCredentialSignsForItsPublicKey) {
  // Two credentials, to show that the id and the key are drawn anew on each call.
  const LocalDeviceCredential a = generate_local_device_credential();
  const LocalDeviceCredential b = generate_local_device_credential();
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.device_private_key.view(), b.device_private_key.view());
  EXPECT_EQ(a.device_name, "Test Desk");

  // A version 4 UUID in lower case, grouped 8-4-4-4-12. The dashes sit at 8, 13, 18 and 23, so
  // index 14 opens the third group with the version and index 19 opens the fourth with the
  // variant, one of 8, 9, a or b.
  ASSERT_EQ(a.device_id.size(), 36u);
  EXPECT_EQ(a.device_id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.device_id[19]), std::string::npos);
  for (const char c : a.device_id) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a.device_id;
  }

  ASSERT_EQ(a.device_public_key.size(), 44u);
  // 44 characters hold 32 bytes, so what is kept is the seed and not libsodium's 64-byte secret
  // key, which would take 88.
  ASSERT_EQ(a.device_private_key.size(), 44u);
  auto public_key = base64_decode_exact<32>(a.device_public_key);
  ASSERT_TRUE(public_key);
  const std::string challenge = "c2VydmVyIGNoYWxsZW5nZQ==";
  auto signature = sign_remote_unlock_challenge(a.device_private_key.view(), challenge);
  ASSERT_TRUE(signature);
  auto signature_bytes = base64_decode_exact<64>(*signature);
  auto message = base64_decode(challenge);
  ASSERT_TRUE(signature_bytes && message);
  // Verified with libsodium directly over the decoded challenge, so the test does not rely on the
  // signing code to judge itself. 0 means the signature is valid.
  EXPECT_EQ(crypto_sign_verify_detached(signature_bytes->data(), message->data(), message->size(),
                                        public_key->data()),
            0);

  // Without a computer name the host variable, and without either the system's host name.
  {
    // Each step takes one source away. HOSTNAME is trimmed like COMPUTERNAME, so " build-host "
    // becomes "build-host".
    ScopedEnv no_computer("COMPUTERNAME", std::nullopt);
    ScopedEnv host("HOSTNAME", " build-host ");
    EXPECT_EQ(generate_local_device_credential().device_name, "build-host");
    ScopedEnv no_host("HOSTNAME", std::nullopt);
    EXPECT_EQ(generate_local_device_credential().device_name, platform::host_info().host_name);
  }
}

TEST(DeviceKeyItem, NameIsThePrefixAndTheVaultIdsHash) {
  // The full names are pinned because a change in the scheme would leave keys stored under the old
  // names out of reach. The ids differ in one letter's case and must give different items.
  EXPECT_EQ(device_private_key_item_name("vault-1"),
            "remote-device-private-key:"
            "b57d8b0d054082293738448a0560350db65e73a0fd0d4fe9d1f2057bee8eacfe");
  EXPECT_EQ(device_private_key_item_name("Vault-1"),
            "remote-device-private-key:"
            "2021ece7f455efd58534c8bc10f43883ee4bdfd0ec58cbb5dac85c59e9ae6770");
  // Used as given: no trimming.
  EXPECT_NE(device_private_key_item_name(" vault-1"), device_private_key_item_name("vault-1"));
}

TEST(DeviceKeyProof, SortedCompactMembers) {
  // The members come out in alphabetical order, not in the order of the arguments. The version and
  // the capability list are pinned as well, so this text has to follow when either changes.
  const nlohmann::json proof = authenticated_device_proof_payload("D", "C", "S");
  EXPECT_EQ(proof.dump(),
            R"({"app_version":"0.1.89","challenge_id":"C","device_id":"D",)"
            R"("device_signature":"S","protocol_capabilities":["sync-schema-v1-bridge-v1"]})");
}

TEST(DeviceFileReader, StrictForms) {
  // error is a fragment to be found in the message, not the whole message.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  };
  // The private key is present but empty, the form in which the store writes its entries.
  const std::string entry = R"({"device_id":"i","device_name":"n","device_public_key":"p",)"
                            R"("device_private_key":""})";
  // The outer object and an entry may each be given as an array, with an entry's values in the
  // order id, name, public key, private key. The map of devices may not. Unknown members are
  // skipped, while a known one must occur exactly once.
  const std::vector<Case> cases = {
      {"empty map", R"({"devices":{}})", ""},
      {"one entry", R"({"devices":{"v":)" + entry + "}}", ""},
      {"unknown keys skipped",
       R"({"x":[1,{"y":2}],"devices":{"v":{"extra":null,"device_id":"i",)"
       R"("device_name":"n","device_public_key":"p",)"
       R"("device_private_key":""}}})",
       ""},
      {"array forms", R"([{"v":["i","n","p",""]}])", ""},
      {"white space after", "{\"devices\":{}} \n\t", ""},
      {"no devices", "{}", "missing field `devices`"},
      {"no private key",
       R"({"devices":{"v":{"device_id":"i","device_name":"n","device_public_key":"p"}}})",
       "missing field `device_private_key`"},
      {"no device id",
       R"({"devices":{"v":{"device_name":"n","device_public_key":"p","device_private_key":""}}})",
       "missing field `device_id`"},
      {"devices twice", R"({"devices":{},"devices":{}})", "duplicate field `devices`"},
      {"field twice",
       R"({"devices":{"v":{"device_id":"i","device_id":"j","device_name":"n",)"
       R"("device_public_key":"p","device_private_key":""}}})",
       "duplicate field `device_id`"},
      {"text after", R"({"devices":{}} {})", "trailing characters"},
      {"short array", R"({"devices":{"v":["i","n","p"]}})", "invalid length"},
      {"devices as list", R"({"devices":[]})", "invalid type"},
      {"number for text", R"({"devices":{"v":["i","n",7,""]}})", "invalid type"},
      {"not UTF-8", "{\"devices\":{\"v\":[\"i\",\"\xff\",\"p\",\"\"]}}", "invalid unicode"},
      {"not JSON", "devices", "expected"},
  };
  for (const auto& c : cases) {
    auto store = LocalDeviceStore::from_json_bytes(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(store) << c.name << ": " << store.error();
    } else {
      ASSERT_FALSE(store) << c.name;
      EXPECT_NE(store.error().find(c.error), std::string::npos) << c.name << ": " << store.error();
    }
  }

  // A vault id met twice keeps the later entry.
  auto twice = LocalDeviceStore::from_json_bytes(R"({"devices":{"v":["a","n","p",""],)"
                                                 R"("w":["b","n","p",""],"v":["c","n","p",""]}})");
  // Vault ids are map keys, not fields, so a repeat is no error. Three entries are read, "a" and
  // "c" both for "v", and two remain.
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->devices.size(), 2u);
  EXPECT_EQ(twice->devices.at("v").device_id, "c");
}

TEST_F(DeviceCredentialsTest, PathUnderTheConfigFolder) {
  // Asking for the path creates the folder as a side effect, but not the file.
  auto path = local_device_store_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, device_file());
  EXPECT_TRUE(fs::is_directory(config_dir()));
  EXPECT_FALSE(fs::exists(device_file()));

  // This removal works only because the folder is still empty. The plain file put in its place
  // makes creating the folder fail, and a load passes that error on unchanged.
  fs::remove(config_dir());
  write_file(config_dir(), "not a folder");
  EXPECT_EQ(local_device_store_path().error(), "无法创建应用数据目录");
  EXPECT_EQ(load_local_device_credential("v").error(), "无法创建应用数据目录");
}

TEST_F(DeviceCredentialsTest, NoFileMeansNoCredentialAndCreatesNothing) {
  // Having no credential is a success with an empty result, so callers can tell it from a store
  // that cannot be read.
  auto loaded = load_local_device_credential("vault-1");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(fs::exists(device_file()));

  // A folder in the file's place reads as an empty store too.
  fs::create_directories(device_file());
  auto store = read_local_device_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->devices.empty());
}

TEST_F(DeviceCredentialsTest, SavedFileBytesModeAndItems) {
  // Saved in the order b, a, while the file lists a before b: entries are written sorted by vault
  // id.
  ASSERT_TRUE(save_local_device_credential("vault-b",
                                           credential("id-b", "Desk \"B\"", "pub-b", kLegacyKeyB)));
  ASSERT_TRUE(
      save_local_device_credential("vault-a", credential("id-a", "书房", "pub-a", kLegacyKeyA)));

  // The exact bytes: two-space indent, UTF-8 left unescaped, no newline at the end. The empty
  // private key has to stay in the file, since the reader refuses an entry that lacks the member.
  EXPECT_EQ(read_file(device_file()),
            "{\n"
            "  \"devices\": {\n"
            "    \"vault-a\": {\n"
            "      \"device_id\": \"id-a\",\n"
            "      \"device_name\": \"书房\",\n"
            "      \"device_public_key\": \"pub-a\",\n"
            "      \"device_private_key\": \"\"\n"
            "    },\n"
            "    \"vault-b\": {\n"
            "      \"device_id\": \"id-b\",\n"
            "      \"device_name\": \"Desk \\\"B\\\"\",\n"
            "      \"device_public_key\": \"pub-b\",\n"
            "      \"device_private_key\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(device_file()), 0600u);
  EXPECT_EQ(item("vault-a"), kLegacyKeyA);
  EXPECT_EQ(item("vault-b"), kLegacyKeyB);
  expect_no_text_on_disk(kLegacyKeyA);
  expect_no_text_on_disk(kLegacyKeyB);

  // Joins the halves again: id, name and public key from the file, the private key from the item.
  auto loaded = load_local_device_credential("vault-a");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device_id, "id-a");
  EXPECT_EQ((*loaded)->device_name, "书房");
  EXPECT_EQ((*loaded)->device_public_key, "pub-a");
  EXPECT_EQ((*loaded)->device_private_key.view(), kLegacyKeyA);

  // Saving again replaces the entry and the item.
  ASSERT_TRUE(
      save_local_device_credential("vault-a", credential("id-a2", "n", "pub-a2", kLegacyKeyB)));
  auto again = load_local_device_credential("vault-a");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->device_id, "id-a2");
  EXPECT_EQ((*again)->device_private_key.view(), kLegacyKeyB);
  // The vault id is used exactly as given.
  auto other_case = load_local_device_credential("Vault-a");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(*other_case);
}

TEST_F(DeviceCredentialsTest, EmptyStoreIsWrittenWithAnEmptyMap) {
  // Removing from a missing file writes the empty store and succeeds without
  // an item.
  ASSERT_TRUE(remove_local_device_credential("vault-1"));
  // The map is written even when empty, because the reader refuses a file without "devices".
  EXPECT_EQ(read_file(device_file()), "{\n  \"devices\": {}\n}");
  EXPECT_EQ(mode_of(device_file()), 0600u);
}

TEST_F(DeviceCredentialsTest, LegacyKeysMoveToTheSecureStoreInOneRewrite) {
  fs::create_directories(config_dir());
  // One entry is an object and the other an array, so the move has to handle both forms in the
  // same file.
  const std::string legacy = std::string(R"({"devices":{"vault-a":{"device_id":"id-a",)") +
                             R"("device_name":"old","device_public_key":"pub-a",)" +
                             R"("device_private_key":")" + kLegacyKeyA + R"("},)" +
                             R"("vault-b":["id-b","old","pub-b",")" + kLegacyKeyB + R"("]}})";
  write_file(device_file(), legacy);

  // Asking for one vault moves the keys of both, because the file is rewritten as a whole and may
  // not contain any key afterwards.
  auto loaded = load_local_device_credential("vault-a");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->device_private_key.view(), kLegacyKeyA);
  EXPECT_EQ(item("vault-a"), kLegacyKeyA);
  EXPECT_EQ(item("vault-b"), kLegacyKeyB);

  const std::string file = read_file(device_file());
  auto rewritten = LocalDeviceStore::from_json_bytes(file);
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->devices.size(), 2u);
  for (const auto& [vault_id, entry] : rewritten->devices) {
    EXPECT_TRUE(entry.device_private_key.empty()) << vault_id;
  }
  EXPECT_EQ(mode_of(device_file()), 0600u);
  // The durable write keeps the former content beside the file; the keys in
  // it are gone too, and so is every other trace of them on disk.
  const fs::path previous = config_dir() / "remote-unlock-devices.json.previous";
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_EQ(read_file(previous), file);
  EXPECT_EQ(mode_of(previous), 0600u);
  expect_no_text_on_disk(kLegacyKeyA);
  expect_no_text_on_disk(kLegacyKeyB);

  // The other vault's key now comes from its item, with no further write.
  const auto before = inode_of(device_file());
  auto other = load_local_device_credential("vault-b");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->device_private_key.view(), kLegacyKeyB);
  EXPECT_EQ(inode_of(device_file()), before);
}

TEST_F(DeviceCredentialsTest, LegacyKeysOfOtherVaultsDoNotBlockSaveOrRemove) {
  fs::create_directories(config_dir());
  write_file(device_file(), std::string(R"({"devices":{"vault-a":["id-a","old","pub-a",")") +
                                kLegacyKeyA + R"("]}})");
  // Saving an unrelated vault rewrites the file, so vault-a's key has to reach the secure store
  // first or it would be lost.
  ASSERT_TRUE(save_local_device_credential("vault-c", credential("id-c", "n", "pub-c", "key-c")));
  EXPECT_EQ(item("vault-a"), kLegacyKeyA);
  expect_no_text_on_disk(kLegacyKeyA);

  // Puts a key back into the file beside vault-c, whose item still exists from the save above. The
  // remove then has to move one key and delete the other.
  write_file(device_file(), std::string(R"({"devices":{"vault-b":["id-b","old","pub-b",")") +
                                kLegacyKeyB + R"("],"vault-c":["id-c","n","pub-c",""]}})");
  ASSERT_TRUE(remove_local_device_credential("vault-c"));
  EXPECT_EQ(item("vault-b"), kLegacyKeyB);
  EXPECT_FALSE(item("vault-c"));
  expect_no_text_on_disk(kLegacyKeyB);
  auto b = load_local_device_credential("vault-b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->device_private_key.view(), kLegacyKeyB);
}

TEST_F(DeviceCredentialsTest, FailedMigrationLeavesTheFileAsItWas) {
  fs::create_directories(config_dir());
  const std::string legacy =
      std::string(R"({"devices":{"vault-a":["id-a","old","pub-a",")") + kLegacyKeyA + R"("]}})";
  write_file(device_file(), legacy);
  // With the secure store refusing writes, the file is the only place that holds the key. The load
  // must fail without touching it, and a later load can then finish the move.
  store_.fail_writes = true;
  EXPECT_EQ(load_local_device_credential("vault-a").error(), "无法迁移本机设备私钥到 Keychain");
  EXPECT_EQ(read_file(device_file()), legacy);
  store_.fail_writes = false;
  auto loaded = load_local_device_credential("vault-a");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device_private_key.view(), kLegacyKeyA);
}

TEST_F(DeviceCredentialsTest, LoadFailures) {
  ASSERT_TRUE(save_local_device_credential("vault-1", credential("id", "n", "pub", "key")));

  // The entry now exists without its key. That is an error, unlike a vault that has no entry at
  // all.
  ASSERT_TRUE(store_.inner.remove(device_private_key_item_name("vault-1")));
  EXPECT_EQ(load_local_device_credential("vault-1").error(), "本机设备私钥不可用");

  // An item that is not valid UTF-8 is treated like a missing one.
  put_item("vault-1", "\xff\xfe key");
  EXPECT_EQ(load_local_device_credential("vault-1").error(), "本机设备私钥不可用");

  // A store that cannot be read has its own message, so it is not mistaken for a lost key.
  store_.fail_reads = true;
  EXPECT_EQ(load_local_device_credential("vault-1").error(), "无法读取本机设备私钥");
  store_.fail_reads = false;

  // A missing member, a short entry and trailing text. A save fails too instead of starting a new
  // file, which would drop the entries of other vaults.
  for (const char* broken :
       {"{}", "{\"devices\":{\"vault-1\":[\"id\",\"n\",\"pub\"]}}", "{\"devices\":{}} trailing"}) {
    write_file(device_file(), broken);
    EXPECT_EQ(load_local_device_credential("vault-1").error(), "本机设备凭据不可用") << broken;
    EXPECT_EQ(read_local_device_store().error(), "本机设备凭据不可用") << broken;
    EXPECT_EQ(save_local_device_credential("vault-1", credential("id", "n", "pub", "key")).error(),
              "本机设备凭据不可用")
        << broken;
  }
}

TEST_F(DeviceCredentialsTest, SaveFailures) {
  // A save writes the item, reads it back, compares it and only then writes the file. The cases
  // below break those steps in that order.
  store_.fail_writes = true;
  EXPECT_EQ(save_local_device_credential("v", credential("id", "n", "pub", "key")).error(),
            "无法保存本机设备私钥");
  store_.fail_writes = false;
  // The secure store takes no empty value.
  EXPECT_EQ(save_local_device_credential("v", credential("id", "n", "pub", "")).error(),
            "无法保存本机设备私钥");
  EXPECT_FALSE(fs::exists(device_file()));

  store_.fail_reads = true;
  EXPECT_EQ(save_local_device_credential("v", credential("id", "n", "pub", "key")).error(),
            "无法验证本机设备私钥");
  store_.fail_reads = false;
  // As long as the real "key", so only a comparison of the content can notice the difference.
  store_.read_answer = SecretBytes{'k', 'e', 'x'};
  EXPECT_EQ(save_local_device_credential("v", credential("id", "n", "pub", "key")).error(),
            "无法验证本机设备私钥");
  store_.read_answer.reset();
  // The item stays; the file was never written.
  EXPECT_EQ(item("v"), "key");
  EXPECT_FALSE(fs::exists(device_file()));
}

TEST_F(DeviceCredentialsTest, AStoreWithAKeyIsNeverWritten) {
  ASSERT_TRUE(save_local_device_credential("v", credential("id", "n", "pub", "key")));
  const std::string before = read_file(device_file());
  // The writer itself refuses a store in which a private key is not empty. It does so before
  // staging anything, so the key never reaches even a temporary file.
  LocalDeviceStore store;
  store.devices.emplace("w", credential("id", "n", "pub", kLegacyKeyA));
  EXPECT_EQ(write_local_device_store(store).error(), "无法保存本机设备凭据");
  EXPECT_EQ(read_file(device_file()), before);
  expect_no_text_on_disk(kLegacyKeyA);
  EXPECT_FALSE(testing::has_staging_leftovers(config_dir()));
}

TEST_F(DeviceCredentialsTest, RemoveDropsEntryAndItem) {
  ASSERT_TRUE(save_local_device_credential("v", credential("id", "n", "pub", "key")));
  ASSERT_TRUE(save_local_device_credential("w", credential("id2", "n", "pub2", "key2")));
  // Both halves of "v" must go while both halves of "w" stay.
  ASSERT_TRUE(remove_local_device_credential("v"));
  EXPECT_FALSE(item("v"));
  EXPECT_EQ(item("w"), "key2");
  auto store = read_local_device_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->devices.count("v"), 0u);
  EXPECT_EQ(store->devices.count("w"), 1u);
  auto gone = load_local_device_credential("v");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // The delete's own error comes back; the entry is gone already.
  store_.fail_removes = true;
  // The entry is dropped from the file before the item is deleted. A failure in between leaves an
  // item without an entry, which a load reports as no credential, and not an entry without its
  // key, which would be an error.
  EXPECT_EQ(remove_local_device_credential("w").error(), "keychain_delete_failed:-25244");
  store_.fail_removes = false;
  EXPECT_EQ(read_local_device_store()->devices.count("w"), 0u);
}

TEST_F(DeviceCredentialsTest, OrNoneAndRequire) {
  ASSERT_TRUE(save_local_device_credential("vault-1", credential("id", "n", "pub", "key")));
  // This helper trims the vault id before looking it up; saving and loading take it exactly as
  // given.
  auto trimmed = local_device_credential_or_none("  vault-1\n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->device_private_key.view(), "key");
  EXPECT_FALSE(local_device_credential_or_none("vault-2"));
  // A failure reads as none.
  store_.fail_reads = true;
  EXPECT_FALSE(local_device_credential_or_none("vault-1"));
  store_.fail_reads = false;

  // Turns none into an error. Since the helper above also answers none after a failure, a caller
  // that chains the two sees the same error for a missing and for an unreadable credential.
  EXPECT_EQ(require_local_device_credential(std::nullopt).error(),
            "remote_restore_device_not_authorized");
  auto required = require_local_device_credential(local_device_credential_or_none("vault-1"));
  ASSERT_TRUE(required);
  EXPECT_EQ(required->device_id, "id");
}

// A save reads the whole file, changes one entry and writes everything back. If two saves
// overlapped, the later write would drop the other's entry.
TEST_F(DeviceCredentialsTest, ConcurrentSavesKeepEveryEntry) {
  constexpr int kThreads = 2;
  constexpr int kSavesEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // switches of store_ are plain bools, so they must not be changed until the threads have been
    // joined.
    threads.emplace_back([t] {
      for (int i = 0; i < kSavesEach; ++i) {
        const std::string vault = "vault-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(save_local_device_credential(vault, credential("id", "n", "pub", "key")));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto store = read_local_device_store();
  ASSERT_TRUE(store);
  // 2 threads with 8 saves each, all under different vault ids, must leave 16 entries.
  EXPECT_EQ(store->devices.size(), static_cast<std::size_t>(kThreads * kSavesEach));
}

}  // namespace
}  // namespace quillmar
