// The bridge signature against a value computed outside this code, what it
// covers, and the nonce's form.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "browser_integration/protocol.h"

namespace quillmar {
namespace {

// Origin, nonce and request text are the inputs behind `kMacKnownAnswer`; changing a single byte
// in one of them means computing that value again.
const char* const kMacOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const char* const kMacNonce = "0123456789abcdefghijklmnopqrstuv";
// This text is already canonical: compact, keys in declared order and the payload spelled out as
// null. It can therefore stand for the exact bytes that are hashed.
const char* const kMacRequestJson =
    R"({"protocol_version":1,"message_type":"status","request_id":"r-1",)"
    R"("extension_id":"abcdefghijklmnopabcdefghijklmnop","browser":"chrome","tab_id":7,)"
    R"("frame_id":0,"normalized_url":"https://example.com/","issued_at":1700000000,)"
    R"("expires_at":1700000030,"nonce":"n-1","payload":null})";

// Computed once with a throwaway C program built from the BLAKE3 reference C
// sources (blake3_hasher_init_keyed with the key bytes 0, 1, ..., 31, then
// update with the origin, one 0x00, the nonce, one 0x00 and kMacRequestJson,
// finalize to 32 bytes, printed as %02x).
const char* const kMacKnownAnswer =
    "4586d6f551e85bf19c2b7abae2d317f6ff81de5a4df3ae81809a616586acaca1";

// Produces the key bytes 0, 1, ..., 31 with which the known answer was computed.
std::array<unsigned char, 32> mac_test_token() {
  std::array<unsigned char, 32> token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<unsigned char>(i);
  return token;
}

// A failed read is recorded and a default request returned, because gtest's ASSERT macros cannot
// be used in a function that returns a value. The caller then goes on with a request that cannot
// give the expected signature.
BrowserRequest mac_test_request() {
  auto request = BrowserRequest::from_json_bytes(kMacRequestJson);
  EXPECT_TRUE(request) << request.error();
  return request ? *request : BrowserRequest{};
}

// Always signs with the fixed token, so results differ only through the three arguments. On
// failure it returns an empty string, which no real signature equals.
std::string mac_of(std::string_view origin, std::string_view nonce, const BrowserRequest& request) {
  auto mac = compute_bridge_mac(mac_test_token(), origin, nonce, request);
  EXPECT_TRUE(mac) << mac.error();
  return mac ? *mac : std::string();
}

TEST(BridgeMac, KnownAnswer) {
  const BrowserRequest request = mac_test_request();
  // Checked first, so that a change in the writer shows up as a text difference and not just as an
  // unexplained wrong signature.
  ASSERT_EQ(request.write_json().value(), kMacRequestJson);
  EXPECT_EQ(mac_of(kMacOrigin, kMacNonce, request), kMacKnownAnswer);
}

TEST(BridgeMac, AbsentPayloadSignsLikeNull) {
  std::string without = kMacRequestJson;
  // 15 is the length of `,"payload":null`; the closing brace after it stays.
  without.replace(without.find(R"(,"payload":null)"), 15, "");
  auto request = BrowserRequest::from_json_bytes(without);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(mac_of(kMacOrigin, kMacNonce, *request), kMacKnownAnswer);
}

TEST(BridgeMac, PayloadKeyOrderDoesNotMatter) {
  std::string ba = kMacRequestJson;
  // The search includes the closing brace to find the payload at the end, but only the four
  // characters of null are replaced, so the object stays closed.
  ba.replace(ba.find("null}"), 4, R"({"b":1,"a":2})");
  std::string ab = kMacRequestJson;
  ab.replace(ab.find("null}"), 4, R"({"a":2,"b":1})");
  EXPECT_EQ(mac_of(kMacOrigin, kMacNonce, BrowserRequest::from_json_bytes(ba).value()),
            mac_of(kMacOrigin, kMacNonce, BrowserRequest::from_json_bytes(ab).value()));
}

// Each variant must differ from the unchanged signature and also from all other variants, which
// the shared set checks in one step.
TEST(BridgeMac, EveryChangedByteChangesIt) {
  const BrowserRequest request = mac_test_request();
  // Seeded with the unchanged signature, so a change that has no effect fails on its first insert.
  std::set<std::string> seen = {kMacKnownAnswer};
  auto distinct = [&](const std::string& mac, const std::string& what) {
    EXPECT_TRUE(seen.insert(mac).second) << what;
  };
  const std::string origin = kMacOrigin;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    std::string changed = origin;
    // Flips the lowest bit, which always gives a different byte: 'c' (0x63) becomes 'b' (0x62).
    changed[i] ^= 0x01;
    distinct(mac_of(changed, kMacNonce, request), "origin byte " + std::to_string(i));
  }
  const std::string nonce = kMacNonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    std::string changed = nonce;
    changed[i] ^= 0x01;
    distinct(mac_of(kMacOrigin, changed, request), "nonce byte " + std::to_string(i));
  }
  // Every field of the request, payload included.
  std::vector<std::pair<std::string, BrowserRequest>> changes;
  // Every edit works on a fresh copy, so exactly one field differs from the signed request each
  // time. A field added to the request needs its own line below to be covered.
  auto change = [&](const std::string& what, auto edit) {
    BrowserRequest copy = request;
    edit(copy);
    changes.emplace_back(what, copy);
  };
  change("protocol_version", [](BrowserRequest& r) { r.protocol_version = 2; });
  change("message_type", [](BrowserRequest& r) { r.message_type = "statuS"; });
  change("request_id", [](BrowserRequest& r) { r.request_id = "r-2"; });
  change("extension_id", [](BrowserRequest& r) { r.extension_id.back() = 'o'; });
  change("browser", [](BrowserRequest& r) { r.browser = BrowserKind::kEdge; });
  change("tab_id", [](BrowserRequest& r) { r.tab_id = 8; });
  change("frame_id", [](BrowserRequest& r) { r.frame_id = -1; });
  change("normalized_url", [](BrowserRequest& r) { r.normalized_url = "https://example.org/"; });
  change("issued_at", [](BrowserRequest& r) { r.issued_at += 1; });
  change("expires_at", [](BrowserRequest& r) { r.expires_at -= 1; });
  change("nonce", [](BrowserRequest& r) { r.nonce = "n-2"; });
  change("payload", [](BrowserRequest& r) { r.payload = "0"; });
  // This is the JSON string "null", which must not sign like the literal null.
  change("payload text", [](BrowserRequest& r) { r.payload = "\"null\""; });
  for (const auto& [what, changed] : changes)
    distinct(mac_of(kMacOrigin, kMacNonce, changed), what);

  // The separators keep the three parts apart: bytes moved across a boundary
  // change the signature.
  distinct(mac_of(std::string(kMacOrigin) + "0", nonce.substr(1), request), "origin|nonce moved");
  // Here and in the line above, origin and nonce joined together give the same bytes as before;
  // only the position of the 0x00 between them moves.
  distinct(mac_of(origin.substr(0, origin.size() - 1), "/" + nonce, request), "nonce|origin moved");
  // The origin now contains the separator and the nonce, and the real nonce is empty. The hashed
  // bytes then differ from the normal ones only by one extra 0x00 before the request.
  distinct(mac_of(std::string(kMacOrigin) + '\0' + kMacNonce, "", request), "nonce in origin");
}

// Names the value that would result if the separators were dropped, so that particular mistake can
// be recognised.
TEST(BridgeMac, WithoutSeparatorsIsAnotherValue) {
  // The same inputs hashed without the two 0x00 bytes (same throwaway program).
  EXPECT_NE(mac_of(kMacOrigin, kMacNonce, mac_test_request()),
            "6e6bdf7dec7e47080e3ca99e25e7670d664559881705bd8cdc6dcd5bcf982a79");
}

TEST(BridgeMac, UnwritableRequestIsASchemaError) {
  BrowserRequest request = mac_test_request();
  // An unclosed array makes `write_json` fail, so there are no bytes to sign.
  request.payload = "[";
  auto mac = compute_bridge_mac(mac_test_token(), kMacOrigin, kMacNonce, request);
  ASSERT_FALSE(mac);
  // The caller gets this fixed code and not the parser's own message.
  EXPECT_EQ(mac.error(), "message_schema_invalid");
}

TEST(BridgeNonce, ThirtyTwoUrlSafeCharactersAndFresh) {
  std::set<std::string> seen;
  // 500 draws are enough to expose a constant or quickly repeating source, though they say nothing
  // about the quality of the randomness.
  for (int i = 0; i < 500; ++i) {
    const std::string nonce = make_bridge_nonce();
    ASSERT_EQ(nonce.size(), 32u) << nonce;
    for (char c : nonce) {
      // The 64 characters of URL-safe Base64, without the "=" used for padding.
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      ASSERT_TRUE(ok) << nonce;
    }
    // The set spans all rounds, so a nonce is compared with every earlier one and not just the
    // last.
    EXPECT_TRUE(seen.insert(nonce).second) << nonce;
  }
}

}  // namespace
}  // namespace quillmar
