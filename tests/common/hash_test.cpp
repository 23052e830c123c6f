/*
 * Checks the SHA-256 and hex helpers against fixed expected strings. Each digest case runs twice,
 * as text and as a byte vector, so both ways into sha256_hex must agree.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

TEST(Hash, Sha256MatchesKnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    const std::vector<unsigned char> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(sha256_hex(bytes), c.digest);
  }
}

TEST(Hash, Sha256HashesEveryByteIncludingNul) {
  // The explicit length 3 keeps the NUL and the byte behind it; built from the bare literal, the
  // string would end after "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex("a"));
  EXPECT_NE(sha256_hex(with_nul), sha256_hex(std::string("a\0c", 3)));
}

TEST(Hash, HexLowerWritesTwoDigitsPerByte) {
  EXPECT_EQ(hex_lower({}), "");
  // Bytes below 0x10 need their leading zero: 0x0f gives "0f" and 0x09 gives "09".
  const std::vector<unsigned char> bytes = {0x00, 0x0f, 0xf0, 0xff, 0xab, 0x09};
  EXPECT_EQ(hex_lower(bytes), "000ff0ffab09");
}

}  // namespace
}  // namespace quillmar
