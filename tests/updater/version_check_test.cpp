// The version check against two loopback stand-ins: which endpoint answers,
// which failure is reported, and the request as sent.
#include "updater/version_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_stand_in.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;

constexpr std::string_view kVersionPath = "/api/version";
// Nothing listens on port 1 of the loopback address.
constexpr std::string_view kClosedEndpoint = "http://127.0.0.1:1/api/version";

// Builds a body with all nine keys, where only the platform and the message vary. Both are pasted
// in without JSON escaping, so pass text that needs none. StrictReading searches this text for
// "0.2.0", "0.1.0" and false, so changing those values here breaks its edits.
std::string version_body(std::string_view platform, std::string_view message) {
  return "{\"app\":\"quillmar\",\"platform\":\"" + std::string(platform) +
         "\",\"latest_version\":\"0.2.0\",\"min_supported_version\":\"0.1.0\","
         "\"download_url\":\"https://quillmar.example/download\",\"sha256\":\"" +
         std::string(64, 'a') +
         "\",\"release_notes_url\":\"https://quillmar.example/notes\",\"force_update\":false,"
         "\"message\":\"" +
         std::string(message) + "\"}";
}

class VersionCheck : public ::testing::Test {
 protected:
  void TearDown() override { clear_version_endpoints_for_testing(); }

  // A stand-in for the endpoint, or none for an endpoint nobody listens on.
  std::string endpoint_for(std::unique_ptr<HttpStandIn>& stand_in,
                           std::optional<HttpStandIn::Answer> answer) {
    // This path leaves stand_in as it was, so a caller that runs more than one round must reset
    // the pointer first.
    if (!answer) return std::string(kClosedEndpoint);
    stand_in = std::make_unique<HttpStandIn>();
    EXPECT_TRUE(stand_in->started());
    // The answer is in place before the URL is handed out, so no request can arrive ahead of it.
    stand_in->answer(*answer);
    return stand_in->base_url() + std::string(kVersionPath);
  }

  std::unique_ptr<HttpStandIn> primary_;
  std::unique_ptr<HttpStandIn> secondary_;
};

TEST_F(VersionCheck, ValidPrimaryAnswersAloneWithTheExactRequest) {
  // Extra keys anywhere, the known ones out of order: the record keeps the nine.
  const std::string body =
      " \n{\"message\":\"新版本\",\"extra\":{\"nested\":[1,null]},\"force_update\":true,"
      "\"release_notes_url\":\"https://n\",\"sha256\":\"ABC\",\"download_url\":\"https://d\","
      "\"min_supported_version\":\"0.1.0\",\"latest_version\":\"0.2.0\",\"platform\":\"linux\","
      "\"app\":\"quillmar\",\"zzz\":null}\r\n\t";
  set_version_endpoints_for_testing({endpoint_for(primary_, HttpStandIn::Answer{200, body}),
                                     endpoint_for(secondary_, HttpStandIn::Answer{200, body})});
  auto info = check_quillmar_version();
  ASSERT_TRUE(info) << info.error();
  std::string written;
  info->write_json(written);
  // The text comes out in the record's own key order, whatever the order received, and "extra" and
  // "zzz" are gone. The three-letter hash survives in upper case, so reading neither checks its
  // length nor changes its case.
  EXPECT_EQ(written,
            "{\"app\":\"quillmar\",\"platform\":\"linux\",\"latest_version\":\"0.2.0\","
            "\"min_supported_version\":\"0.1.0\",\"download_url\":\"https://d\","
            "\"sha256\":\"ABC\",\"release_notes_url\":\"https://n\",\"force_update\":true,"
            "\"message\":\"新版本\"}");
  EXPECT_TRUE(secondary_->requests().empty());
  const auto requests = primary_->requests();
  // Fatal on purpose, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The endpoint was configured without a query, so the check itself appends the platform. The
  // expected value ties this test to a Linux build.
  EXPECT_EQ(requests[0].target, "/api/version?platform=linux");
  EXPECT_EQ(requests[0].headers.count("accept"), 1u);
  EXPECT_EQ(requests[0].headers.find("accept")->second, "application/json");
  EXPECT_EQ(requests[0].headers.count("user-agent"), 0u);
  EXPECT_TRUE(requests[0].body.empty());
}

// Once the primary has failed, the result is whatever the secondary gives, be it a record or its
// own failure. The platform is compared with case, so "Linux" counts as a primary failure and the
// third row gets the secondary's message.
TEST_F(VersionCheck, TheSecondaryDecidesWhenThePrimaryFails) {
  struct Case {
    const char* name;
    std::optional<HttpStandIn::Answer> primary;  // none: unreachable
    std::optional<HttpStandIn::Answer> secondary;
    // The answer's message, or the failure (a prefix where the client words it).
    std::string expected;
    // Set for rows where the failure code is followed by wording these tests do not fix; the other
    // rows compare the whole text.
    bool expected_is_prefix = false;
  };
  // A status outside success is reported by number and phrase even when the body is a valid
  // record, as with 503 in the last row. A 204 passes the status check and then fails as an
  // invalid body, so the two kinds of failure stay apart.
  const std::vector<Case> cases = {
      {"primary unreachable, secondary 404", std::nullopt, HttpStandIn::Answer{404, "gone"},
       "version_server_unavailable: 404 Not Found"},
      {"primary 500, secondary unreachable", HttpStandIn::Answer{500, version_body("linux", "p")},
       std::nullopt, "version_server_unreachable: ", true},
      {"primary says Linux, secondary valid", HttpStandIn::Answer{200, version_body("Linux", "p")},
       HttpStandIn::Answer{200, version_body("linux", "from the secondary")}, "from the secondary"},
      {"both answer an empty body", HttpStandIn::Answer{200, ""}, HttpStandIn::Answer{204, ""},
       "version_response_invalid: ", true},
      {"primary 503, secondary answers another platform", HttpStandIn::Answer{503, ""},
       HttpStandIn::Answer{200, version_body("windows", "s")},
       "version_response_platform_mismatch: expected linux, received windows"},
      {"secondary status without a phrase", std::nullopt, HttpStandIn::Answer{599, ""},
       "version_server_unavailable: 599 <unknown status code>"},
      {"the primary's failure is never the answer", HttpStandIn::Answer{200, "{}"},
       HttpStandIn::Answer{503, version_body("linux", "s")},
       "version_server_unavailable: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // endpoint_for does not touch the pointer for an unreachable endpoint. Without the resets, the
    // second row would still hold the first row's secondary and count that one's request as its
    // own.
    primary_.reset();
    secondary_.reset();
    set_version_endpoints_for_testing(
        {endpoint_for(primary_, c.primary), endpoint_for(secondary_, c.secondary)});
    auto info = check_quillmar_version();
    // Folds both outcomes into one string, so a row needs a single expected text: the message of a
    // record, or the error.
    const std::string got = info ? info->message : info.error();
    if (c.expected_is_prefix) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. The
      // strict size comparison below then demands some text after the prefix.
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
      EXPECT_GT(got.size(), c.expected.size()) << "the client's description is missing";
    } else {
      EXPECT_EQ(got, c.expected);
    }
    if (primary_) {
      EXPECT_EQ(primary_->requests().size(), 1u);
    }
    if (secondary_) {
      EXPECT_EQ(secondary_->requests().size(), 1u);
    }
  }
}

TEST_F(VersionCheck, NoEndpointConfigured) {
  set_version_endpoints_for_testing({"", ""});
  auto info = check_quillmar_version();
  ASSERT_FALSE(info);
  // The code stands bare here, without the colon and description that follow it when a connection
  // was tried and failed.
  EXPECT_EQ(info.error(), "version_server_unreachable");
}

TEST(VersionRecord, StrictReading) {
  const std::string valid = version_body("linux", "m");
  struct Case {
    const char* name;
    std::string body;
  };
  // Most rows make one edit to the valid body. The replace lengths cover the old token with its
  // quotes: "0.2.0" is 5 characters plus 2 quotes, so 7, while false is 5. Inserting at index 1
  // lands just after the opening brace and makes "app" appear twice.
  const std::vector<Case> invalid = {
      {"missing message",
       "{\"app\":\"a\",\"platform\":\"linux\",\"latest_version\":\"1\","
       "\"min_supported_version\":\"1\",\"download_url\":\"d\","
       "\"sha256\":\"s\",\"release_notes_url\":\"r\",\"force_update\":false}"},
      {"a null", std::string(valid).replace(valid.find("\"0.2.0\""), 7, "null")},
      {"force_update as a string", std::string(valid).replace(valid.find("false"), 5, "\"false\"")},
      {"empty body", ""},
      {"white space only", " \n"},
      {"trailing junk", valid + " x"},
      {"a second object", valid + valid},
      {"a key twice", std::string(valid).insert(1, "\"app\":\"other\",")},
      {"an array", "[" + valid + "]"},
      {"a number for a text", std::string(valid).replace(valid.find("\"0.1.0\""), 7, "1")},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    auto info = QuillmarVersionInfo::from_body(c.body);
    EXPECT_FALSE(info);
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read on a record
    // that was wrongly accepted. Only a non-empty text is required, as the wording is left open.
    if (!info) {
      EXPECT_FALSE(info.error().empty());
    }
  }
  // White space around the object is allowed, unlike other trailing text. It also shows the base
  // body is valid, so the edited rows fail because of their edits.
  auto info = QuillmarVersionInfo::from_body("\t" + valid + "\n ");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->latest_version, "0.2.0");
  EXPECT_FALSE(info->force_update);
}

TEST(VersionRecord, StatusTexts) {
  // The number always leads, and a status without a known phrase gets the placeholder instead of
  // an error, even 0. For 413 the phrase is the RFC 9110 one, not the older "Payload Too Large".
  const std::vector<std::pair<long, std::string>> cases = {
      {404, "404 Not Found"},
      {503, "503 Service Unavailable"},
      {413, "413 Content Too Large"},
      {308, "308 Permanent Redirect"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

}  // namespace
}  // namespace quillmar
