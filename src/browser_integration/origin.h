// Web addresses reduced to one canonical value, so that sites compare equal
// byte for byte: http and https only, no user information, the host in its
// lower-case ASCII (IDNA) form, and the properties that make a site risky.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"

namespace quillmar {

struct BrowserRequest;

struct NormalizedUrl {
  std::string scheme;        // "http" or "https"
  std::string host;          // lower-case ASCII, no trailing "."; IPv6 without brackets
  std::string host_unicode;  // for display
  std::string origin;        // scheme://host[:port], IPv6 in brackets
  std::string url;           // origin and path, no query or fragment
  std::optional<std::string> base_domain;
  std::optional<std::uint16_t> port;  // only when not the scheme's default
  bool is_ip = false;
  bool is_localhost = false;
  bool is_idn = false;
  bool has_punycode = false;
  bool non_default_port = false;
};

// The canonical form of `text`, or one of "url_invalid",
// "url_scheme_not_allowed", "url_host_missing", "url_idn_invalid". Pure.
Result<NormalizedUrl> normalize_origin(std::string_view text);

// The page of a bridge request: its `normalized_url` must already be the
// canonical `url`, or the canonical `origin` with optional trailing "/"
// ("url_not_normalized"), and a "frameOrigin" string in the payload must
// agree with the top-level origin ("cross_origin_frame_blocked", for a
// sub-frame) and with the page ("frame_context_changed"). Errors of
// `normalize_origin` pass through unchanged. Pure.
Result<NormalizedUrl> verify_request_context(const BrowserRequest& request);

// The form a request's payload posts to must be on the page's own origin:
// its "actionOrigin" member, when a non-blank string, is normalised (its
// errors pass through) and compared with `page`'s origin
// ("cross_origin_form_action_blocked"). A missing, non-text or blank member,
// or a payload that is no object, is not checked.
Status check_form_action_origin(const json::Value& payload, const NormalizedUrl& page);

}  // namespace quillmar
