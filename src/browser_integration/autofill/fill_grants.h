// Fill grants: what a listing of the page's logins hands the extension in
// place of credentials. Each grant authorises one later fill or copy of one
// record, from the same extension, tab, frame and page origin, for 15 s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "browser_integration/state/bridge_state.h"
#include "common/result.h"

namespace quillmar {

struct BrowserRequest;
struct NormalizedUrl;
struct Record;
struct SiteMatch;

// How long a grant lives after the second it was issued in.
inline constexpr std::int64_t kFillGrantLifetimeSeconds = 15;

// "high" for a plain-http, IDN, punycode, IP or non-default-port page; else
// "confirm" for a base-domain or equivalent-domain match or a record whose
// origin differs from the page's; else "normal".
std::string fill_grant_risk(const NormalizedUrl& page, const SiteMatch& match);

// Removes every grant whose expiry is earlier than `now`.
void sweep_fill_grants(std::unordered_map<std::string, FillGrant>& grants, std::int64_t now);

// Draws a fresh id and stores a grant for `record` in the request's context,
// expiring at now + 15; returns the id. The caller holds the grants part.
std::string issue_fill_grant(std::unordered_map<std::string, FillGrant>& grants,
                             const Record& record, const BrowserRequest& request,
                             std::string_view page_origin, std::string_view risk, std::int64_t now);

// Takes the grant named by the payload's "grantId" out of the map, spent
// whatever follows: "grant_missing" (no such string), "bridge_state_unavailable"
// (poisoned part), "grant_invalid_or_used" (not there), "context_changed"
// (expired, or another extension, tab, frame or page origin).
Result<FillGrant> consume_fill_grant(BrowserBridgeState& state, const BrowserRequest& request,
                                     std::string_view page_origin, std::int64_t now);

}  // namespace quillmar
