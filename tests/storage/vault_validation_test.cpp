/*
 * Holds vault validation to its rules and their order, and the associated data built from a record
 * to exact bytes. Each rule case starts from a valid record, changes it and names the error code
 * expected, or none. The later tests check that raw bytes are read before they are validated, and
 * that a record read back from its own JSON yields the same associated data as the one written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/vault_file.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;

VaultFile valid_v1() { return testing::sample_v1_file(); }

// Name and tag are set together because one without the other is refused, and the tag has the 64
// hex digits the rules ask for. Cases that clear just one of them rely on both being set here.
VaultFile valid_v2() {
  VaultFile f = testing::sample_v2_file();
  f.display_name = "Home";
  f.display_name_tag = std::string(64, 'a');
  f.generation = 3;
  return f;
}

struct RuleCase {
  const char* name;
  std::function<VaultFile()> make;
  std::optional<E::Code> expected;  // nullopt: passes
};

// The rules in their order; several cases break two rules at once to show
// which one decides.
TEST(VaultValidation, RulesInOrder) {
  // Turns a change into a function without arguments that starts from a fresh valid record on each
  // call. The change is captured by value, because the function runs after the lambda passed in is
  // gone.
  auto v1 = [](auto change) {
    return [change] {
      VaultFile f = valid_v1();
      change(f);
      return f;
    };
  };
  auto v2 = [](auto change) {
    return [change] {
      VaultFile f = valid_v2();
      change(f);
      return f;
    };
  };
  const RuleCase cases[] = {
      {"v1 valid", valid_v1, std::nullopt},
      {"v2 valid", valid_v2, std::nullopt},
      {"V1 format trailing space", v1([](VaultFile& f) { f.format += ' '; }), E::InvalidFormat},
      {"V1 format before version", v1([](VaultFile& f) {
         f.format = "other";
         f.version = 9;
       }),
       E::InvalidFormat},
      {"V2 format_version 2 routes v1 to X1", v1([](VaultFile& f) { f.format_version = 2; }),
       E::InvalidFormat},
      {"V3 version 3", v1([](VaultFile& f) { f.version = 3; }), E::UnsupportedVersion},
      {"V3 before kdf", v1([](VaultFile& f) {
         f.version = 0;
         f.kdf = "x";
       }),
       E::UnsupportedVersion},
      {"V4 argon2i", v1([](VaultFile& f) { f.kdf = "argon2i"; }), E::UnsupportedKdf},
      {"V4 before cipher", v1([](VaultFile& f) {
         f.kdf = "";
         f.cipher = "";
       }),
       E::UnsupportedKdf},
      {"V5 cipher case", v1([](VaultFile& f) { f.cipher = "XChaCha20Poly1305"; }),
       E::UnsupportedCipher},
      {"V6 v1 empty salt passes", v1([](VaultFile& f) {
         f.salt.clear();
         f.kdf_params = {};
       }),
       std::nullopt},
      {"X2 format_version 0", v2([](VaultFile& f) { f.format_version = 0; }), E::InvalidFormat},
      {"X3 blank vault_id", v2([](VaultFile& f) { f.vault_id = " \t\u3000"; }), E::InvalidFormat},
      {"X4 generation 0 before ciphers", v2([](VaultFile& f) {
         f.generation = 0;
         f.cipher = "x";
       }),
       E::InvalidFormat},
      {"X5 key_mode absent", v2([](VaultFile& f) { f.key_mode.reset(); }), E::InvalidFormat},
      {"X6 80 characters pass", v2([](VaultFile& f) {
         // The limit counts characters, not bytes: each of these takes 3 bytes in UTF-8, so a
         // limit of 80 bytes would already refuse the 27th (81 bytes).
         f.display_name.clear();
         for (int i = 0; i < 80; ++i) f.display_name += "名";  // 240 bytes
       }),
       std::nullopt},
      {"X6 81 characters", v2([](VaultFile& f) { f.display_name = std::string(81, 'a'); }),
       E::InvalidFormat},
      {"X7 line feed", v2([](VaultFile& f) { f.display_name = "a\nb"; }), E::InvalidFormat},
      {"X7 U+0085", v2([](VaultFile& f) { f.display_name = "a\u0085b"; }), E::InvalidFormat},
      {"X7 DEL", v2([](VaultFile& f) { f.display_name = "a\x7f"; }), E::InvalidFormat},
      {"X7 U+00A0 is no control", v2([](VaultFile& f) { f.display_name = "a\u00a0b"; }),
       std::nullopt},
      {"X8 name without tag", v2([](VaultFile& f) { f.display_name_tag.clear(); }),
       E::InvalidFormat},
      {"X8 tag without name", v2([](VaultFile& f) { f.display_name.clear(); }), E::InvalidFormat},
      {"X8 both empty pass", v2([](VaultFile& f) {
         f.display_name.clear();
         f.display_name_tag.clear();
       }),
       std::nullopt},
      {"X9 uppercase tag passes",
       v2([](VaultFile& f) { f.display_name_tag = std::string(64, 'F'); }), std::nullopt},
      {"X9 63 digits", v2([](VaultFile& f) { f.display_name_tag.pop_back(); }), E::InvalidFormat},
      {"X9 not hex", v2([](VaultFile& f) { f.display_name_tag[5] = 'g'; }), E::InvalidFormat},
      {"X10 kdf", v2([](VaultFile& f) { f.kdf = "argon2d"; }), E::UnsupportedKdf},
      {"X10 before X11", v2([](VaultFile& f) {
         f.kdf = "";
         f.cipher = "";
       }),
       E::UnsupportedKdf},
      {"X11 cipher", v2([](VaultFile& f) { f.cipher = "aes"; }), E::UnsupportedCipher},
      {"X12 before X14", v2([](VaultFile& f) {
         // The wrapping algorithm is refused before the kdf version is reached; the other order
         // would give InvalidFormat.
         f.wrapping_algorithm = "aes";
         f.kdf_algorithm_version = 16;
       }),
       E::UnsupportedCipher},
      {"X13 data cipher", v2([](VaultFile& f) { f.data_cipher_algorithm = ""; }),
       E::UnsupportedCipher},
      {"X14 kdf version", v2([](VaultFile& f) { f.kdf_algorithm_version = 16; }), E::InvalidFormat},
      {"X14 output length", v2([](VaultFile& f) { f.kdf_output_length = 64; }), E::InvalidFormat},
      {"X14 wrapping context", v2([](VaultFile& f) { f.wrapping_context_version = 2; }),
       E::InvalidFormat},
      {"X14 data key derivation", v2([](VaultFile& f) { f.data_key_derivation_version = 0; }),
       E::InvalidFormat},
      {"X15 local with share version", v2([](VaultFile& f) { f.server_share_version = 1; }),
       E::InvalidFormat},
      {"X15 remote without share version",
       v2([](VaultFile& f) { f.key_mode = VaultKeyMode::RemoteAssisted; }), E::InvalidFormat},
      {"X15 remote share version 0", v2([](VaultFile& f) {
         f.key_mode = VaultKeyMode::RemoteAssisted;
         // Present and 0 is not the same as absent, yet both are refused for a remote-assisted
         // vault, while 1 passes. A local vault must have no share version.
         f.server_share_version = 0;
       }),
       E::InvalidFormat},
      {"X15 remote share version 1", v2([](VaultFile& f) {
         f.key_mode = VaultKeyMode::RemoteAssisted;
         f.server_share_version = 1;
       }),
       std::nullopt},
      {"v2 leaves nonce, salt and params alone", v2([](VaultFile& f) {
         // Neither ! nor ? is base64, so validation does not decode these two texts. The data
         // schema version may change as well, unlike the version numbers in the X14 cases.
         f.nonce = "!";
         f.salt = "?";
         f.kdf_params = {};
         f.data_schema_version = 7;
       }),
       std::nullopt},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const VaultFile f = c.make();
    const auto result = f.validate();
    if (!c.expected) {
      EXPECT_TRUE(result) << int(result.error().code);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, *c.expected);
    }
    EXPECT_EQ(f, c.make()) << "validation must not change the record";
  }
}

// validate_v2 alone lets a wrong format through, and validate is what refuses it. A caller that
// uses only the former has not had the format checked.
TEST(VaultValidation, Version2RulesIgnoreTheFormat) {
  VaultFile f = valid_v2();
  f.format = "other";
  EXPECT_TRUE(f.validate_v2());
  EXPECT_EQ(f.validate().error().code, E::InvalidFormat);
}

TEST(VaultValidation, CheckBytesReadsThenValidates) {
  // Broken JSON gives the Json code with a detail text, while a document that reads well gets the
  // code of the rule it breaks.
  EXPECT_EQ(check_vault_file_bytes("not json").error().code, E::Json);
  EXPECT_NE(check_vault_file_bytes("not json").error().detail, "");
  VaultFile other = valid_v1();
  other.format = "other";
  EXPECT_EQ(check_vault_file_bytes(*other.write_json_pretty()).error().code, E::InvalidFormat);
  EXPECT_TRUE(check_vault_file_bytes(*valid_v1().write_json_pretty()));
}

// Associated data is authenticated byte for byte, so key order, compact form and escaping are all
// part of the contract: with one byte changed, text sealed earlier no longer opens.
TEST(VaultAssociatedData, ExactDocuments) {
  VaultFile f = valid_v2();
  f.vault_id = "id \"q\"";
  // The data document carries the generation and the data nonce, the wrapping document the kdf
  // settings, the salt and the wrapping nonce. A new generation thus changes the first and leaves
  // the second alone.
  auto data = f.data_aad_json();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({"format":"corvantel-vault","format_version":2,"vault_id":"id \"q\"",)"
                   R"("key_mode":"local","generation":3,"data_schema_version":1,)"
                   R"("data_cipher_algorithm":"xchacha20poly1305","data_nonce":"ZG4=",)"
                   R"("data_key_derivation_version":1})");

  auto wrapping = f.wrapping_aad_json();
  ASSERT_TRUE(wrapping);
  // An absent share version is written as null here, while the file's own JSON leaves the key out.
  EXPECT_EQ(*wrapping,
            R"({"format":"corvantel-vault","format_version":2,"vault_id":"id \"q\"",)"
            R"("key_mode":"local","kdf":"argon2id","kdf_algorithm_version":19,)"
            R"("kdf_params":{"memory_cost_kib":262144,"time_cost":3,"parallelism":2},)"
            R"("kdf_output_length":32,"salt":"c2FsdA==","wrapping_algorithm":"xchacha20poly1305",)"
            R"("wrapping_nonce":"d24=","wrapping_context_version":1,"server_share_version":null})");

  f.key_mode = VaultKeyMode::RemoteAssisted;
  f.server_share_version = 4;
  EXPECT_NE(f.wrapping_aad_json()->find(R"("key_mode":"remote_assisted")"), std::string::npos);
  EXPECT_TRUE(f.wrapping_aad_json()->ends_with(R"("server_share_version":4})"));

  // These are the ten version-1 keys of the file without the ciphertext. Both timestamps are in,
  // so a new updated_at changes the associated data and the text has to be sealed again.
  auto v1 = v1_header_aad_json(valid_v1());
  ASSERT_TRUE(v1);
  EXPECT_EQ(
      *v1,
      R"({"format":"corvantel-vault","version":1,"kdf":"argon2id",)"
      R"("kdf_params":{"memory_cost_kib":262144,"time_cost":3,"parallelism":2},)"
      R"("cipher":"xchacha20poly1305","salt":"c2FsdA==","nonce":"bm9uY2U=",)"
      R"("created_at":"2024-01-02T03:04:05+00:00","updated_at":"2024-01-02T03:04:05.123+00:00"})");
}

TEST(VaultAssociatedData, FailuresAndRebuildAfterReadBack) {
  VaultFile f = valid_v2();
  f.key_mode.reset();
  EXPECT_EQ(f.data_aad_json().error().code, E::InvalidFormat);
  EXPECT_EQ(f.wrapping_aad_json().error().code, E::InvalidFormat);

  VaultFile bad = valid_v2();
  // 0xc3 opens a two-byte UTF-8 character whose second byte is missing, so the id cannot be
  // written as JSON.
  bad.vault_id = "\xc3";
  EXPECT_EQ(bad.data_aad_json().error().code, E::Json);
  EXPECT_FALSE(v1_header_aad_json([] {
    VaultFile v = valid_v1();
    v.salt = "\xff";
    return v;
  }()));

  // Writer and reader must build the same bytes.
  VaultFile named = valid_v2();
  // Mixes characters the writer leaves alone (é and the slash) with ones it escapes (the backslash
  // and 0x01). A reader that decoded one of them differently would change the associated data, and
  // the vault would no longer open.
  named.vault_id = "é/\\\x01";
  auto back = VaultFile::from_json_bytes(*named.write_json_pretty());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->data_aad_json(), *named.data_aad_json());
  EXPECT_EQ(*back->wrapping_aad_json(), *named.wrapping_aad_json());
  EXPECT_EQ(*v1_header_aad_json(*back), *v1_header_aad_json(named));
}

}  // namespace
}  // namespace quillmar
