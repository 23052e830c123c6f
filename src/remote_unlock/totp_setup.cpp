/*
 * Creates a new authenticator secret and returns it in three forms: base64, an otpauth URI and a
 * QR picture of that URI. generate_remote_totp_setup drives the chain: random bytes go to base32,
 * base32 into the URI, and the URI into the SVG. Its own buffers are zeroed once the next form is
 * made, and the results are held as SecretString.
 */
#include "remote_unlock/totp_setup.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "common/ids.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "server_sync/sync_requests.h"
#include "storage/base64.h"

namespace quillmar {
namespace {

// 160 bits, the length of an HMAC-SHA1 output. It divides evenly by 5, giving exactly 32 base32
// characters.
constexpr std::size_t kSecretBytes = 20;
// The picture is at least this many pixels wide.
constexpr int kMinimumPicture = 220;
// In modules, on each side; the QR standard asks for four light ones so that scanners can find the
// symbol.
constexpr int kQuietZone = 4;

// The symbol is allocated by the C library and has to go back through its own free function, not
// delete.
struct QrCodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

// Writes no "=" padding. The byte 0x66 (01100110) gives 01100, "M", then the left-over 110 filled
// up to 11000, "Y".
std::string base32_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds up to the exact length: 1 byte gives 12 / 5 = 2, 20 bytes give 164 / 5 = 32. The text
  // never has to grow, which would leave parts of the secret in freed memory.
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Used bits are not cleared; they drift up and the mask below ignores them. At most 4 bits are
    // pending before a byte is added, so 12 at the most are live.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31u]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31u]);
  secure_zero(&buffer, sizeof buffer);
  return out;
}

// `secret_base32` goes in as it is, so it must be base32 already. Label and issuer are encoded, so
// an "&" in them becomes "%26" and cannot start another parameter.
std::string otpauth_uri(std::string_view secret_base32, std::string_view account_label,
                        std::string_view issuer) {
  // The label and the issuer share the path segment rule: every byte but the
  // unreserved ones encoded.
  const std::string encoded_issuer = percent_encode_path_segment(trim_white_space(issuer));
  const std::string encoded_label = percent_encode_path_segment(trim_white_space(account_label));
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30",
                     encoded_issuer, encoded_label, secret_base32, encoded_issuer);
}

Result<std::string> qr_code_svg(std::string_view text) {
  const std::string data(text);
  // Version 0 lets the library pick the smallest symbol that fits, and 8-bit mode keeps the text's
  // case. A text too long for any symbol gives null.
  std::unique_ptr<QRcode, QrCodeDeleter> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, /*casesensitive=*/1));
  if (!code) return fail(std::string(kTotpQrFailed));
  const int modules = code->width;
  const int side = modules + 2 * kQuietZone;
  // Division rounded up, so the width cannot fall below the minimum: 37 modules make a side of 45,
  // (220 + 44) / 45 = 5 pixels per module, and a width of 225.
  const int module = std::max(1, (kMinimumPicture + side - 1) / side);
  const int width = side * module;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#0d1219\" d=\"",
      width);
  for (int row = 0; row < modules; ++row) {
    for (int column = 0; column < modules; ++column) {
      // Bit 0 of each module byte is its colour: 1 dark.
      if ((code->data[row * modules + column] & 1u) == 0) continue;
      const int x = (column + kQuietZone) * module;
      const int y = (row + kQuietZone) * module;
      // One closed square per dark module; light ones are left to the white background. With
      // 5-pixel modules the top left one is "M20 20h5v5H20V20".
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", x, y, module, module, x, y);
    }
  }
  svg += "\"/></svg>";
  // The symbol spells the secret: its module bytes go back zeroed.
  secure_zero(code->data, static_cast<std::size_t>(modules) * static_cast<std::size_t>(modules));
  return svg;
}

// `out` then holds the secret in plain text, so its owner has to wipe it.
void RemoteTotpSetup::write_json(std::string& out) const {
  out += '{';
  json::write_key(out, "secret_base64");
  json::write_string(out, secret_base64.view());
  out += ',';
  json::write_key(out, "otpauth_uri");
  json::write_string(out, otpauth_uri.view());
  out += ',';
  json::write_key(out, "qr_svg");
  json::write_string(out, qr_svg.view());
  out += '}';
}

Result<RemoteTotpSetup> generate_remote_totp_setup(std::string_view account_label,
                                                   std::string_view issuer) {
  if (is_blank(account_label) || is_blank(issuer)) return fail(std::string(kTotpLabelRequired));
  SecretBytes secret(kSecretBytes);
  random_bytes(secret);
  RemoteTotpSetup setup;
  std::string base64 = base64_encode(secret);
  std::string base32 =
      base32_encode(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  // Must wait until both encodings have been made from the bytes.
  secure_zero(secret.data(), secret.size());
  setup.secret_base64 = SecretString(base64);
  wipe(base64);
  std::string uri = quillmar::otpauth_uri(base32, account_label, issuer);
  wipe(base32);
  auto svg = qr_code_svg(uri);
  setup.otpauth_uri = SecretString(uri);
  wipe(uri);
  // Checked only after the URI is wiped, so a failed drawing does not leave `uri` behind.
  if (!svg) return Err{std::move(svg).error()};
  setup.qr_svg = SecretString(*svg);
  wipe(*svg);
  return setup;
}

}  // namespace quillmar
