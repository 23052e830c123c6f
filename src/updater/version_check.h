// The version check: which release is current, asked of the version endpoint
// on the primary API host and then of the one on the secondary host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

// The build the version check asks for, and the one the running program is.
#if defined(__APPLE__)
inline constexpr std::string_view kReleasePlatform = "macos";
#else
inline constexpr std::string_view kReleasePlatform = "linux";
#endif

// The endpoint's answer. Every key is required, none may be null or given
// twice; keys not listed here are dropped. Only `platform` is looked at.
struct QuillmarVersionInfo {
  std::string app;
  std::string platform;
  std::string latest_version;
  std::string min_supported_version;
  std::string download_url;
  std::string sha256;
  std::string release_notes_url;
  bool force_update = false;
  std::string message;

  // The whole body: the object, white space around it and nothing else.
  // Fails with the reader's description.
  static Result<QuillmarVersionInfo> from_body(std::string_view body);
  // Compact JSON with the nine keys in the order above.
  void write_json(std::string& out) const;

  bool operator==(const QuillmarVersionInfo&) const = default;
};

// "404 Not Found": the status and its reason phrase from RFC 9110, or
// "<unknown status code>" after a number the RFC does not name.
std::string http_status_text(long status);

// The endpoints tried, in order (a setting left empty is skipped). Builds with
// test hooks take loopback stand-ins from QUILLMAR_VERSION_ENDPOINT_PRIMARY and
// QUILLMAR_VERSION_ENDPOINT_SECONDARY in the environment or from a test
// override; release builds ignore both.
std::vector<std::string> version_endpoints();

// GET <endpoint>?platform=<kReleasePlatform> with "accept: application/json",
// within 15 s for the endpoints together (what the first leaves goes to the
// second). The first valid record of this platform answers; otherwise the
// last endpoint's failure: "version_server_unreachable: …",
// "version_server_unavailable: 503 Service Unavailable",
// "version_response_invalid: …" or
// "version_response_platform_mismatch: expected linux, received …".
Result<QuillmarVersionInfo> check_quillmar_version();

#ifdef QUILLMAR_TEST_HOOKS
void set_version_endpoints_for_testing(std::vector<std::string> endpoints);
void clear_version_endpoints_for_testing();
#endif

}  // namespace quillmar
