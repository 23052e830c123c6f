// A new authenticator secret: its base32 form, the otpauth URI and the QR
// code's picture.
#include "remote_unlock/totp_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // The path is cut out before the frame is matched: std::regex recurses
  // per character and a large symbol's path would exhaust the stack.
  const std::size_t open = svg.find(" d=\"");
  const std::size_t close = open == std::string::npos ? open : svg.find('"', open + 4);
  EXPECT_NE(close, std::string::npos) << svg.substr(0, 300);
  if (close == std::string::npos) return out;
  const std::string path = svg.substr(open + 4, close - open - 4);
  const std::string frame = svg.substr(0, open + 4) + svg.substr(close);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      frame, m,
      std::regex(
          R"re(^<\?xml version="1\.0" standalone="yes"\?><svg xmlns="http://www\.w3\.org/2000/svg" version="1\.1" width="(\d+)" height="\1" viewBox="0 0 \1 \1" shape-rendering="crispEdges"><rect x="0" y="0" width="\1" height="\1" fill="#ffffff"/><path fill="#0d1219" d=""/></svg>$)re")))
      << frame;
  if (m.empty()) return out;
  out.width = std::stoi(m[1]);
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

TEST(TotpSetup, ModuleSizeFollowsTheSymbolSize) {
  // Byte-mode texts of 26 and 100 bytes need versions 2 and 6 at level M.
  struct Case {
    std::size_t length;
    int modules;
    int module;
    int width;
  };
  for (const Case& c : {Case{26, 25, 7, 231}, Case{100, 41, 5, 245}}) {
    auto svg = qr_code_svg(std::string(c.length, 'q'));
    ASSERT_TRUE(svg);
    const Picture picture = read_picture(*svg);
    EXPECT_EQ(picture.module, c.module) << c.length;
    EXPECT_EQ(picture.width, c.width) << c.length;
    EXPECT_EQ(picture.width / picture.module - 8, c.modules) << c.length;
  }
}

TEST(TotpSetup, IssuerWithAColonAndLabelWithASpace) {
  auto setup = generate_remote_totp_setup(" c d ", "A:B");
  ASSERT_TRUE(setup);
  const std::string_view uri = setup->otpauth_uri.view();
  EXPECT_TRUE(uri.starts_with("otpauth://totp/A%3AB:c%20d?secret=")) << uri;
  EXPECT_TRUE(uri.ends_with("&issuer=A%3AB&algorithm=SHA1&digits=6&period=30")) << uri;
  EXPECT_EQ(generate_remote_totp_setup("vault", std::string(4000, 'x')).error(), kTotpQrFailed);
}

// The 15 format bits of the symbol, read from the copy beside the top-left
// finder pattern, the mask pattern 0x5412 taken off.
int format_bits(const Picture& picture) {
  const auto dark = [&](int column, int row) { return picture.dark.count({column, row}) ? 1 : 0; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= dark(8, i) << i;
  bits |= dark(8, 7) << 6;
  bits |= dark(8, 8) << 7;
  bits |= dark(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= dark(14 - i, 8) << i;
  return bits ^ 0x5412;
}

TEST(TotpSetup, FormatBitsSayLevelM) {
  for (const std::size_t length : {20u, 100u, 300u}) {
    auto svg = qr_code_svg(std::string(length, 'z'));
    ASSERT_TRUE(svg);
    const int bits = format_bits(read_picture(*svg));
    // The ten check bits are the BCH(15,5) remainder of the five data bits:
    // a wrong read shows here.
    const int data = bits >> 10;
    int remainder = data;
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    EXPECT_EQ(bits & 0x3FF, remainder & 0x3FF) << length;
    EXPECT_EQ(data >> 3, 0) << "level M is 00; length " << length;
  }
}

// The output of a shell command (empty when it could not run).
std::string command_output(const std::string& command) {
  std::string read;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) read.append(buffer, n);
    pclose(pipe);
  }
  return read;
}

// Rasterises the SVG bytes as they are with rsvg-convert, decodes the image
// with zbarimg and answers what it read (empty when nothing).
std::string decode_svg(std::string_view svg, const std::filesystem::path& dir) {
  const std::filesystem::path source = dir / "qr.svg";
  const std::filesystem::path image = dir / "qr.png";
  std::filesystem::remove(image);
  {
    std::ofstream out(source, std::ios::binary);
    out << svg;
  }
  // Twice the picture's own size: a few pixels per module, as a screen shows it.
  const std::string rasterise =
      "rsvg-convert --zoom=2 --output='" + image.string() + "' '" + source.string() + "'";
  if (std::system(rasterise.c_str()) != 0) return {};
  std::string read = command_output("zbarimg --quiet --raw '" + image.string() + "' 2>/dev/null");
  if (read.ends_with('\n')) read.pop_back();
  return read;
}

// Both tools come with scripts/install-deps.sh: missing, they fail the test.
TEST(TotpSetup, EachPictureDecodesBackToItsUri) {
  ASSERT_EQ(std::system("command -v rsvg-convert >/dev/null 2>&1"), 0)
      << "rsvg-convert (librsvg2-bin) is not installed";
  ASSERT_EQ(std::system("command -v zbarimg >/dev/null 2>&1"), 0)
      << "zbarimg (zbar-tools) is not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quillmar-qr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The last one needs a larger symbol (version 10 and up).
  const std::pair<std::string, std::string> labels[] = {{"vault", "Quillmar"},
                                                        {"c d", "A:B"},
                                                        {"张三的保险箱", "Quillmar 高级解锁"},
                                                        {std::string(120, 'x'), "Q"}};
  for (const auto& [label, issuer] : labels) {
    auto setup = generate_remote_totp_setup(label, issuer);
    ASSERT_TRUE(setup);
    EXPECT_EQ(decode_svg(setup->qr_svg.view(), dir), setup->otpauth_uri.view()) << label;
  }
  std::filesystem::remove_all(dir);
}

TEST(TotpSetup, TextBeyondTheLargestSymbolFails) {
  EXPECT_EQ(qr_code_svg(std::string(3000, 'a')).error(), kTotpQrFailed);
}

}  // namespace
}  // namespace quillmar
