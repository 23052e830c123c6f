// A new authenticator secret for the user's app: the secret itself, its
// otpauth URI and that URI as a QR code. Nothing is stored or sent.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

inline constexpr std::string_view kTotpLabelRequired = "remote_totp_label_required";
inline constexpr std::string_view kTotpQrFailed = "remote_totp_qr_failed";

struct RemoteTotpSetup {
  SecretString secret_base64;  // 20 random bytes, standard base64
  SecretString otpauth_uri;
  SecretString qr_svg;

  // The page's answer: {secret_base64, otpauth_uri, qr_svg}, compact.
  void write_json(std::string& out) const;
};

// RFC 4648 base32, upper case, without padding.
std::string base32_encode(std::string_view bytes);

// The URI of a secret (base32) for an account label and an issuer, both
// trimmed and percent-encoded.
std::string otpauth_uri(std::string_view secret_base32, std::string_view account_label,
                        std::string_view issuer);

// The QR code of `text` (level M, the smallest version that holds it) as one
// SVG document; "remote_totp_qr_failed" when it fits no version.
Result<std::string> qr_code_svg(std::string_view text);

// generate_remote_totp_setup: "remote_totp_label_required" for a blank label
// or issuer.
Result<RemoteTotpSetup> generate_remote_totp_setup(std::string_view account_label,
                                                   std::string_view issuer);

}  // namespace quillmar
