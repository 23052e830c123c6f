// A device credential with a known key, the signature the service expects
// of it, and the scripted service answers the client tests share.
#pragma once

#include <sodium.h>

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_stand_in.h"
#include "remote_unlock/service_frame.h"
#include "storage/base64.h"
#include "storage/remote_unlock_access.h"

namespace quillmar::client_test {

inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Seed bytes 1..32.
inline std::array<unsigned char, 32> test_seed() {
  std::array<unsigned char, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i + 1);
  return seed;
}

inline LocalDeviceCredential test_credential(std::string device_id = "dev-1") {
  const auto seed = test_seed();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  LocalDeviceCredential credential;
  credential.device_id = std::move(device_id);
  credential.device_name = "Work laptop";
  credential.device_public_key = base64_encode(public_key);
  credential.device_private_key = SecretString(base64_encode(seed));
  return credential;
}

// Standard base64 of the Ed25519 signature of `message` with the test seed.
inline std::string expected_signature(std::string_view message) {
  const auto seed = test_seed();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, bytes_of(message).data(), message.size(),
                       secret_key.data());
  return base64_encode(signature);
}

inline constexpr std::string_view kChallengeBytes = "challenge bytes to sign";

inline std::string challenge_answer(std::string_view challenge_id = "ch-1") {
  return R"({"challenge_id":")" + std::string(challenge_id) + R"(","challenge":")" +
         base64_encode(bytes_of(kChallengeBytes)) + R"("})";
}

// The key proof for the test credential's signature over kChallengeBytes.
inline std::string expected_proof(std::string_view device_id = "dev-1",
                                  std::string_view challenge_id = "ch-1") {
  return R"({"app_version":"0.1.89","challenge_id":")" + std::string(challenge_id) +
         R"(","device_id":")" + std::string(device_id) + R"(","device_signature":")" +
         expected_signature(kChallengeBytes) +
         R"(","protocol_capabilities":["sync-schema-v1-bridge-v1"]})";
}

// Shortens the calls' time limits for one test, so a held answer ends soon.
class ShortTimeouts {
 public:
  explicit ShortTimeouts(std::chrono::milliseconds cap = std::chrono::milliseconds{300}) {
    set_remote_service_timeout_cap_for_testing(cap);
  }
  ~ShortTimeouts() { clear_remote_service_timeout_cap_for_testing(); }
  ShortTimeouts(const ShortTimeouts&) = delete;
  ShortTimeouts& operator=(const ShortTimeouts&) = delete;
};

// The base URL of a port nothing listens on any more.
inline std::string closed_base_url() {
  test_support::HttpStandIn gone;
  return gone.base_url();
}

// Header names the client sent beyond those HTTP itself needs (httplib adds
// the peer's addresses to what it received).
inline std::vector<std::string> extra_header_names(const httplib::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    std::string lower;
    for (const char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "host" || lower == "content-length" || lower == "remote_addr" ||
        lower == "remote_port" || lower == "local_addr" || lower == "local_port") {
      continue;
    }
    names.push_back(name + ": " + value);
  }
  return names;
}

}  // namespace quillmar::client_test
