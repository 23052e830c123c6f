#include "storage/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmar {
namespace {

// The table-driven codec for public bytes must agree with the constant-time
// one on every input, accepted or refused.
TEST(Base64Public, AgreesWithConstantTimeCodecOnEdgeCases) {
  const char* const cases[] = {
      "",      "=",        "==",       "===",      "====",     "A",
      "AA",    "AAA",      "AAAA",     "AA==",     "AB==",     "AAA=",
      "AAB=",  "A===",     "=AAA",     "A=AA",     "AA=A",     "Zg==",
      "Zm8=",  "Zm9v",     "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "Zm9v\n",
      " Zm9v", "Zm9v====", "Zm9vYg=",  "Zm9-",     "Zm9_",     "Zm9vYg==Zm9v",
      "////",  "++++",     "AAAAAA==", "AAAAAB==",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode_public(text), base64_decode(text));
  }
  EXPECT_FALSE(base64_decode_public(std::string("Zm9\0", 4)).has_value());
  // Bytes past 0x7F are no alphabet characters, for either decoder.
  for (const char* text : {"9kM\x97", "\xff\xff\xff\xff", "Zm9vYg\xbd="}) {
    EXPECT_FALSE(base64_decode(text).has_value());
    EXPECT_FALSE(base64_decode_public(text).has_value());
  }
}

TEST(Base64Public, AgreesWithConstantTimeCodecOnRandomBytesAndDamage) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 200; ++size) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(base64_encode_public(bytes), text);
    ASSERT_EQ(base64_decode_public(text), bytes);
    if (text.empty()) continue;
    // Each single-character change is judged alike by both decoders.
    for (int round = 0; round < 8; ++round) {
      std::string damaged = text;
      damaged[random() % damaged.size()] = static_cast<char>(random());
      ASSERT_EQ(base64_decode_public(damaged), base64_decode(damaged))
          << ::testing::PrintToString(damaged);
    }
  }
}

}  // namespace
}  // namespace quillmar
