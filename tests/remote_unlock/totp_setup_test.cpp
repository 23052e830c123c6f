// A new authenticator secret: its base32 form, the otpauth URI and the QR
// code's picture.
#include "remote_unlock/totp_setup.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>

#include "storage/base64.h"

namespace quillmar {
namespace {

TEST(TotpSetup, Base32OfTheRfcVectorsWithoutPadding) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(base32_encode(bytes), text) << bytes;
}

TEST(TotpSetup, UriEncodesLabelAndIssuerByteForByte) {
  EXPECT_EQ(otpauth_uri("JBSWY3DPEHPK3PXP", " a b:c ", " Quillmar "),
            "otpauth://totp/Quillmar:a%20b%3Ac?secret=JBSWY3DPEHPK3PXP&issuer=Quillmar"
            "&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(otpauth_uri("S", "张~x.y_z-1", "Q&A"),
            "otpauth://totp/Q%26A:%E5%BC%A0~x.y_z-1?secret=S&issuer=Q%26A"
            "&algorithm=SHA1&digits=6&period=30");
}

TEST(TotpSetup, FreshSecretItsUriAndItsPicture) {
  EXPECT_EQ(generate_remote_totp_setup("", "Quillmar").error(), kTotpLabelRequired);
  EXPECT_EQ(generate_remote_totp_setup("vault", " \t").error(), kTotpLabelRequired);

  auto first = generate_remote_totp_setup("vault", "Quillmar");
  auto second = generate_remote_totp_setup("vault", "Quillmar");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->secret_base64.size(), 28u);
  EXPECT_NE(first->secret_base64.view(), second->secret_base64.view());
  const auto secret = base64_decode(first->secret_base64.view());
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 20u);
  const std::string base32 =
      base32_encode(std::string_view(reinterpret_cast<const char*>(secret->data()), 20));
  EXPECT_EQ(base32.size(), 32u);
  EXPECT_EQ(first->otpauth_uri.view(), otpauth_uri(base32, "vault", "Quillmar"));
  EXPECT_TRUE(first->qr_svg.view().starts_with("<?xml"));
}

// The picture's squares, read back as module coordinates.
struct Picture {
  int width = 0;
  int module = 0;
  std::set<std::pair<int, int>> dark;  // (column, row) inside the quiet zone
};

Picture read_picture(const std::string& svg) {
  Picture out;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      svg, m,
      std::regex(
          R"re(^<\?xml version="1\.0" standalone="yes"\?><svg xmlns="http://www\.w3\.org/2000/svg" version="1\.1" width="(\d+)" height="\1" viewBox="0 0 \1 \1" shape-rendering="crispEdges"><rect x="0" y="0" width="\1" height="\1" fill="#ffffff"/><path fill="#0d1219" d="([^"]*)"/></svg>$)re")))
      << svg.substr(0, 300);
  if (m.empty()) return out;
  out.width = std::stoi(m[1]);
  const std::string path = m[2];
  const std::regex square(R"(M(\d+) (\d+)h(\d+)v\3H\1V\2)");
  std::size_t consumed = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), square);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << "text between squares";
    consumed += it->length();
    out.module = std::stoi((*it)[3]);
    out.dark.insert({std::stoi((*it)[1]) / out.module - 4, std::stoi((*it)[2]) / out.module - 4});
  }
  EXPECT_EQ(consumed, path.size());
  return out;
}

TEST(TotpSetup, PictureHasItsQuietZoneSizeAndFinderPatterns) {
  auto svg = qr_code_svg(
      "otpauth://totp/Quillmar:vault?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
      "&issuer=Quillmar&algorithm=SHA1&digits=6&period=30");
  ASSERT_TRUE(svg);
  const Picture picture = read_picture(*svg);
  ASSERT_GT(picture.module, 0);
  const int side = picture.width / picture.module;
  const int modules = side - 8;
  EXPECT_EQ(picture.width % picture.module, 0);
  EXPECT_GE(picture.width, 220);
  EXPECT_LT((side) * (picture.module - 1), 220) << "the smallest module that reaches 220";
  EXPECT_EQ((modules - 17) % 4, 0) << "a QR symbol is 17 + 4 x version modules wide";
  // The three finder patterns: dark ring, light ring, dark 3 x 3 core.
  for (const auto& [cx, cy] :
       {std::pair{0, 0}, std::pair{modules - 7, 0}, std::pair{0, modules - 7}}) {
    EXPECT_TRUE(picture.dark.count({cx, cy}));
    EXPECT_TRUE(picture.dark.count({cx + 6, cy + 6}));
    EXPECT_FALSE(picture.dark.count({cx + 1, cy + 1}));
    EXPECT_TRUE(picture.dark.count({cx + 3, cy + 3}));
  }
  for (const auto& [x, y] : picture.dark) {
    EXPECT_TRUE(x >= 0 && y >= 0 && x < modules && y < modules) << x << "," << y;
  }
}

TEST(TotpSetup, TextBeyondTheLargestSymbolFails) {
  EXPECT_EQ(qr_code_svg(std::string(3000, 'a')).error(), kTotpQrFailed);
}

}  // namespace
}  // namespace quillmar
