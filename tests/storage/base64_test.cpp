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

// In its own buffer, piece by piece (49,152 bytes each): sizes around the
// pieces' edges, with and without padding, give the same text as the
// codec's, and decode back; padding or a stray character anywhere, a middle
// piece's end included, is refused as the codec refuses it.
TEST(Base64Public, InPlaceAgreesAcrossPieces) {
  constexpr std::size_t kPiece = std::size_t{3} << 14;
  std::mt19937 random(11);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                 kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 2, 5 * kPiece - 4}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    std::string buffer(bytes.begin(), bytes.end());
    base64_encode_public_in_place(buffer);
    ASSERT_EQ(buffer, base64_encode_public(bytes));
    const std::string text = buffer;
    ASSERT_TRUE(base64_decode_public_in_place(buffer));
    ASSERT_EQ(buffer, std::string(bytes.begin(), bytes.end()));
    if (text.size() < 8) continue;
    const auto damaged = [&](std::size_t at, char c) {
      std::string d = text;
      d[at] = c;
      const bool in_place = base64_decode_public_in_place(d);
      EXPECT_EQ(in_place,
                base64_decode_public(text.substr(0, at) + std::string(1, c) + text.substr(at + 1))
                    .has_value());
      return in_place;
    };
    EXPECT_FALSE(damaged(1, '*'));
    EXPECT_FALSE(damaged(text.size() / 2, '\n'));
    if (text.size() > kPiece / 3 * 4) {
      // A middle piece's last characters as padding.
      EXPECT_FALSE(damaged(kPiece / 3 * 4 - 1, '='));
      EXPECT_FALSE(damaged(kPiece / 3 * 4 - 2, '='));
    }
    std::string odd = text + "A";
    EXPECT_FALSE(base64_decode_public_in_place(odd));
  }
}

// Past 8 MiB the buffer is coded in four runs on threads: the same text and
// bytes as the codec's, sizes that leave a short or an empty last run
// included; a stray character or padding in any run is refused.
TEST(Base64Public, InPlaceAgreesInRuns) {
  constexpr std::size_t kRunsFrom = std::size_t{8} << 20;
  constexpr std::size_t kPiece = std::size_t{3} << 14;
  std::mt19937 random(12);
  for (const std::size_t size :
       {kRunsFrom - 1, kRunsFrom, kRunsFrom + 1, kRunsFrom + kPiece + 2, 3 * kRunsFrom + 5}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    std::string buffer(bytes.begin(), bytes.end());
    base64_encode_public_in_place(buffer);
    ASSERT_TRUE(buffer == base64_encode_public(bytes));
    const std::string text = buffer;
    ASSERT_TRUE(base64_decode_public_in_place(buffer));
    ASSERT_TRUE(buffer == std::string(bytes.begin(), bytes.end()));
    for (const double share : {0.1, 0.3, 0.6, 0.99}) {
      // At a piece's end, and a stray character inside.
      const std::size_t piece_end =
          static_cast<std::size_t>(text.size() * share) / (kPiece / 3 * 4) * (kPiece / 3 * 4) - 1;
      std::string padded = text;
      padded[piece_end] = '=';
      EXPECT_FALSE(base64_decode_public_in_place(padded)) << share;
      std::string stray = text;
      stray[static_cast<std::size_t>(text.size() * share)] = '*';
      EXPECT_FALSE(base64_decode_public_in_place(stray)) << share;
    }
  }
}

}  // namespace
}  // namespace quillmar
