/*
 * Pins down how a vault record is written as JSON and read back, how its version and generation
 * are peeked at, and how salts and timestamps are coded. Several write tests compare text exactly
 * and then feed it to the reader, so the two are checked against each other. The read tests start
 * from one valid compact document, which a helper edits one key at a time. Each table row has its
 * own input, and no state passes between tests.
 */
#include "storage/vault_file.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/base64.h"
#include "storage/timestamp.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

VaultFile v1_record() { return sample_v1_file(); }
VaultFile v2_local_record() { return sample_v2_file(); }

// The literal fixes key order, indent and the lack of a final line feed, and no version-2 key may
// appear for a version-1 record. A new member that gets written for version 1 breaks this
// comparison.
TEST(VaultFileWrite, Version1WritesExactlyTheTenKeys) {
  const auto text = v1_record().write_json_pretty();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "format": "corvantel-vault",
  "version": 1,
  "kdf": "argon2id",
  "kdf_params": {
    "memory_cost_kib": 262144,
    "time_cost": 3,
    "parallelism": 2
  },
  "cipher": "xchacha20poly1305",
  "salt": "c2FsdA==",
  "nonce": "bm9uY2U=",
  "ciphertext": "Y2lwaGVy",
  "created_at": "2024-01-02T03:04:05+00:00",
  "updated_at": "2024-01-02T03:04:05.123+00:00"
})");
  auto back = VaultFile::from_json_bytes(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, v1_record());
}

// An empty value alone does not drop a key: nonce and ciphertext are written as empty strings,
// while the name, tag and share version go missing altogether.
TEST(VaultFileWrite, LocalVersion2LeavesOutNameTagAndShareVersion) {
  const auto text = v2_local_record().write_json_pretty();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "format": "corvantel-vault",
  "version": 2,
  "kdf": "argon2id",
  "kdf_params": {
    "memory_cost_kib": 262144,
    "time_cost": 3,
    "parallelism": 2
  },
  "cipher": "xchacha20poly1305",
  "salt": "c2FsdA==",
  "nonce": "",
  "ciphertext": "",
  "created_at": "2024-01-02T03:04:05+00:00",
  "updated_at": "2024-01-02T03:04:05.123+00:00",
  "format_version": 2,
  "key_mode": "local",
  "vault_id": "0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a",
  "generation": 1,
  "data_schema_version": 1,
  "kdf_algorithm_version": 19,
  "kdf_output_length": 32,
  "wrapping_algorithm": "xchacha20poly1305",
  "wrapping_nonce": "d24=",
  "wrapped_vault_key": "d2s=",
  "wrapping_context_version": 1,
  "data_cipher_algorithm": "xchacha20poly1305",
  "data_nonce": "ZG4=",
  "data_ciphertext": "ZGM=",
  "data_key_derivation_version": 1
})");
}

TEST(VaultFileWrite, PresentOptionalsAndEscapes) {
  VaultFile f = v2_local_record();
  f.key_mode = VaultKeyMode::RemoteAssisted;
  f.server_share_version = 0;  // present: written even when 0
  f.display_name = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é";
  f.display_name_tag = "ab";
  const auto text = f.write_json_pretty();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"key_mode\": \"remote_assisted\",\n"), std::string::npos);
  EXPECT_NE(text->find("  \"server_share_version\": 0,\n"), std::string::npos);
  EXPECT_NE(
      text->find("  \"display_name\": \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\",\n"),
      std::string::npos)
      << *text;
  auto back = VaultFile::from_json_bytes(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
}

TEST(VaultFileCopy, WithoutDataCiphertextKeepsEveryOtherMember) {
  VaultFile f = v2_local_record();
  f.nonce = "bm8=";
  f.ciphertext = "Y3Q=";
  f.key_mode = VaultKeyMode::RemoteAssisted;
  f.server_share_version = 3;
  f.display_name = "name";
  f.display_name_tag = "ab";
  f.updated_at = "2025-01-01T00:00:00Z";
  VaultFile copy = copy_without_data_ciphertext(f);
  EXPECT_EQ(copy.data_ciphertext, "");
  // Putting the one cleared member back must give an equal record. The optionals and the old nonce
  // and ciphertext are filled in above, so a copy that drops one of them fails here.
  copy.data_ciphertext = f.data_ciphertext;
  EXPECT_EQ(copy, f);
}

TEST(VaultFileWrite, TextThatIsNotUtf8IsAJsonError) {
  VaultFile f = v2_local_record();
  f.display_name = "\xff";
  EXPECT_FALSE(f.write_json_pretty());
}

TEST(VaultFileWrite, KdfParamsCompactForm) {
  // The x already in the buffer must survive: write_json appends to its argument and does not
  // clear it, so a caller can build a larger document in one string.
  std::string out = "x";
  KdfParams{262144, 3, 2}.write_json(out);
  EXPECT_EQ(out, R"(x{"memory_cost_kib":262144,"time_cost":3,"parallelism":2})");
}

// A valid version-1 document (compact) with one key's value replaced or,
// for an empty value, the key removed.
std::string v1_json(std::string_view key = {}, std::string_view value = {}) {
  std::string text;
  json_write(text, v1_record());
  if (key.empty()) return text;
  // The opening quote keeps version from matching inside format_version, and the colon follows
  // directly because the text is compact. The key must be one the version-1 record writes, as the
  // positions below are counted from the match.
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = text.find(needle);
  const auto start = at + needle.size();
  // kdf_params is the only value with commas of its own.
  const auto end =
      key == "kdf_params" ? text.find('}', start) + 1 : text.find_first_of(",}", start);
  if (value.empty()) {
    // For salt, start is at + 7 and the value takes 10 characters, so end is at + 17, the comma,
    // and 18 characters go. This keeps the rest valid JSON as long as another member follows the
    // removed one.
    text.erase(at, end + 1 - at);  // the member and its comma
  } else {
    text.replace(start, end - start, value);
  }
  return text;
}

TEST(VaultFileRead, FormRulesTable) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: reads
  };
  std::string nested(200, '[');
  // Form is judged apart from the vault rules: a version of 4294967295 (2^32 - 1) reads, one more
  // does not fit. Null passes for key_mode and server_share_version but not for text. The record
  // and kdf_params may also come as arrays in member order, and the first ten members are enough.
  // Rows with substr(1) drop the opening brace to put a member in front, so a second salt meets
  // the record's own and counts as a duplicate.
  const Case cases[] = {
      {"valid", v1_json(), ""},
      {"trailing line feed", v1_json() + "\n \t\r", ""},
      {"trailing x", v1_json() + "x", "trailing characters"},
      {"missing salt", v1_json("salt"), "missing field `salt`"},
      {"first missing in table order", R"({"format":"corvantel-vault"})",
       "missing field `version`"},
      {"kdf_params lacks parallelism",
       v1_json("kdf_params", R"({"memory_cost_kib":1,"time_cost":1})"),
       "missing field `parallelism`"},
      {"kdf_params repeated key",
       v1_json("kdf_params",
               R"({"time_cost":1,"time_cost":1,"memory_cost_kib":1,"parallelism":1})"),
       "duplicate field `time_cost`"},
      {"kdf_params short array", v1_json("kdf_params", "[1,2]"),
       "invalid length 2, expected struct KdfParams with 3 elements"},
      {"kdf_params array", v1_json("kdf_params", "[1,2,3]"), ""},
      {"kdf_params string", v1_json("kdf_params", "\"x\""), "expected struct KdfParams"},
      {"salt twice", "{\"salt\":\"\"," + v1_json().substr(1), "duplicate field `salt`"},
      {"unknown key skipped", "{\"comment\":{\"a\":[1,{}]}," + v1_json().substr(1), ""},
      {"optional key twice", "{\"generation\":1,\"generation\":2," + v1_json().substr(1),
       "duplicate field `generation`"},
      {"key_mode null", "{\"key_mode\":null," + v1_json().substr(1), ""},
      {"key_mode unknown", "{\"key_mode\":\"remote\"," + v1_json().substr(1),
       "unknown variant `remote`, expected `local` or `remote_assisted`"},
      {"server_share_version null", "{\"server_share_version\":null," + v1_json().substr(1), ""},
      {"text null", v1_json("salt", "null"), "invalid type: null, expected a string"},
      {"u32 too large", v1_json("version", "4294967296"), "invalid value"},
      {"u32 largest", v1_json("version", "4294967295"), ""},
      {"u32 negative", v1_json("version", "-1"), "invalid value"},
      {"u32 fraction", v1_json("version", "1.0"), "invalid type"},
      {"u64 largest", "{\"generation\":18446744073709551615," + v1_json().substr(1), ""},
      {"not an object", "5", "invalid type: integer `5`, expected struct VaultFile"},
      {"array of nine", R"(["corvantel-vault",1,"argon2id",[1,1,1],"x","","","","x"])",
       "invalid length 9, expected struct VaultFile with 28 elements"},
      {"array of ten", R"(["corvantel-vault",1,"argon2id",[1,1,1],"x","","","","x","y"])", ""},
      {"too deep", "{\"comment\":" + nested, "at line"},
      {"not utf-8", v1_json("salt", "\"\xff\""), "at line"},
      {"ciphertext null", v1_json("ciphertext", "null"), "invalid type: null, expected a string"},
      {"ciphertext number", v1_json("ciphertext", "12"), "expected a string"},
      {"ciphertext bad escape", v1_json("ciphertext", R"("ab\q")"), "at line"},
      {"ciphertext not utf-8", v1_json("ciphertext", "\"\xff\""), "at line"},
      {"ciphertext unterminated", v1_json("ciphertext", "\"abc"), "at line"},
      {"data_ciphertext escaped", "{\"data_ciphertext\":\"\\u0041\"," + v1_json().substr(1), ""},
      {"data_ciphertext twice",
       "{\"data_ciphertext\":\"\",\"data_ciphertext\":\"\"," + v1_json().substr(1),
       "duplicate field `data_ciphertext`"},
      {"data_ciphertext object", "{\"data_ciphertext\":{}," + v1_json().substr(1),
       "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = VaultFile::from_json_bytes(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(file) << file.error();
    } else {
      ASSERT_FALSE(file);
      EXPECT_NE(file.error().find(c.error), std::string::npos) << file.error();
    }
    // The bytes check reads the same form, without keeping the sealed texts.
    const auto checked = check_vault_file_bytes(c.json);
    if (file) {
      // A document may read and still break a vault rule, as the array of ten does with the cipher
      // x; both checks must then refuse it. Only the outcome is compared here, not the code.
      EXPECT_EQ(bool(checked), bool(file->validate()));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, VaultFormatError::Json);
      // The detail must be the reader's message to the letter, so the two ways of reading cannot
      // drift apart, even in the position they report.
      EXPECT_EQ(checked.error().detail, file.error());
    }
  }
}

TEST(VaultFileRead, OptionalKeysTakeTheirDefaultsAndNullMeansAbsent) {
  auto file = VaultFile::from_json_bytes("{\"key_mode\":null,\"server_share_version\":null," +
                                         v1_json().substr(1));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->key_mode);
  EXPECT_FALSE(file->server_share_version);
  EXPECT_EQ(file->generation, 0u);
  // Equality with the untouched record shows that null leaves no trace: both optionals are absent,
  // not zero.
  EXPECT_EQ(*file, v1_record());

  auto shared = VaultFile::from_json_bytes(
      "{\"key_mode\":\"remote_assisted\",\"server_share_version\":3," + v1_json().substr(1));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->key_mode, VaultKeyMode::RemoteAssisted);
  EXPECT_EQ(shared->server_share_version, 3u);
}

TEST(VaultFilePeek, VersionAndGenerationTable) {
  struct Case {
    std::string json;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> expected;
  };
  const std::string f = R"("format":"corvantel-vault")";
  // A format_version of 2 wins over version 1, so that pair gives {2, 5}. A generation that is
  // text or negative counts as 0, which version 1 accepts and version 2 refuses: "5" as text gives
  // {1, 0} for the one and a failure for the other. A version written as 1.0 is not taken as an
  // integer.
  const Case cases[] = {
      {"{" + f + R"(,"version":1})", std::pair{1u, 0ull}},
      {"{" + f + R"(,"version":1,"generation":9})", std::pair{1u, 9ull}},
      {"{" + f + R"(,"version":2,"format_version":2,"generation":5})", std::pair{2u, 5ull}},
      {"{" + f + R"(,"version":1,"format_version":2,"generation":5})", std::pair{2u, 5ull}},
      {"{" + f + R"(,"format_version":2,"generation":0})", std::nullopt},
      {"{" + f + R"(,"version":2})", std::nullopt},
      {"{" + f + R"(,"version":3,"generation":4})", std::nullopt},
      {"{" + f + R"(,"version":1,"generation":"5"})", std::pair{1u, 0ull}},
      {"{" + f + R"(,"version":2,"generation":"5"})", std::nullopt},
      {"{" + f + R"(,"version":1.0})", std::nullopt},
      {"{" + f + R"(,"version":-1,"format_version":"2"})", std::nullopt},
      {"{" + f + R"(,"format_version":1e0,"version":1})", std::pair{1u, 0ull}},
      {"{" + f + R"(,"version":1,"generation":-3})", std::pair{1u, 0ull}},
      {R"({"format":"other","version":1})", std::nullopt},
      {R"({"format":1,"version":1})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {"{" + f + R"(,"version":1} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto peeked = peek_vault_file_version(c.json);
    if (c.expected) {
      ASSERT_TRUE(peeked) << peeked.error();
      EXPECT_EQ(*peeked, *c.expected);
    } else {
      ASSERT_FALSE(peeked);
      // Whatever is wrong, from broken JSON to a generation of 0, the caller gets this one message
      // and no parser detail.
      EXPECT_EQ(peeked.error(), "保险箱格式不可用");
    }
  }
}

TEST(VaultFileSalt, DecodesOnlyThirtyTwoCanonicalBytes) {
  std::array<unsigned char, 32> salt;
  for (unsigned i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 7);
  const std::string good = base64_encode(salt);
  // 32 bytes are ten groups of three and two left over: 40 + 4 = 44 characters, the last one
  // padding.
  ASSERT_EQ(good.size(), 44u);
  auto decoded = decode_vault_salt(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, salt);

  // 31 and 33 bytes also encode to 44 characters, so the text's length cannot tell them apart and
  // the decoded size has to. In the row ending in B=, the last two bytes fill 16 of the 18 bits of
  // three characters; B is 1, which sets a spare bit that canonical text leaves at zero.
  const std::string refused[] = {
      good.substr(0, 43),                                // padding missing
      base64_encode(std::span(salt).first(31)),          // 31 bytes
      base64_encode(std::vector<unsigned char>(33, 1)),  // 33 bytes
      " " + good,                                        // not trimmed
      good.substr(0, 42) + "B=",                         // leftover bits set
      "",
  };
  for (const auto& text : refused) {
    auto result = decode_vault_salt(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), "vault_salt_invalid");
  }
}

TEST(VaultFileTime, OffsetFormWithShortestFraction) {
  struct Case {
    TimePoint instant;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'400'000 ns needs
  // microseconds and gives .120400, while 1 ns needs all nine. The offset is spelled +00:00, not
  // Z.
  const Case cases[] = {
      {utc(2024, 5, 6, 7, 8, 9), "2024-05-06T07:08:09+00:00"},
      {utc(2024, 5, 6, 7, 8, 9, 120'000'000), "2024-05-06T07:08:09.120+00:00"},
      {utc(2024, 5, 6, 7, 8, 9, 120'400'000), "2024-05-06T07:08:09.120400+00:00"},
      {utc(2024, 5, 6, 7, 8, 9, 1), "2024-05-06T07:08:09.000000001+00:00"},
      {utc(2024, 5, 6, 7, 8, 9, 1'000), "2024-05-06T07:08:09.000001+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_offset(c.instant), c.text);
  TestClock clock(utc(2030, 1, 2, 3, 4, 5, 600'000'000));
  // The clock is declared before this scope object, so it is destroyed after it and stays alive
  // for as long as it is in use.
  ScopedClock use(clock);
  EXPECT_EQ(now_rfc3339_offset(), "2030-01-02T03:04:05.600+00:00");
}

}  // namespace
}  // namespace quillmar
