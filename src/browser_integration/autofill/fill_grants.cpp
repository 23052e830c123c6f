/*
 * Rates the risk of filling a page and manages the short-lived grants that stand for a record
 * until a fill or copy asks for it. Issuing binds a record id to the request's context under a
 * random id; consuming removes that entry and compares the same values with the new request. Both
 * work on one map, which the consumer locks itself.
 */
#include "browser_integration/autofill/fill_grants.h"

#include <nlohmann/json.hpp>

#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/site_match.h"
#include "common/json/value.h"
#include "document/elements.h"

namespace quillmar {

std::string fill_grant_risk(const NormalizedUrl& page, const SiteMatch& match) {
  // Page traits are judged first, so a plain-http page stays "high" even when the record matches
  // it exactly.
  if (page.scheme == "http" || page.is_idn || page.has_punycode || page.is_ip ||
      page.non_default_port) {
    return "high";
  }
  if (match.mode == BrowserMatchMode::BaseDomain ||
      match.mode == BrowserMatchMode::EquivalentDomain || match.record_url.origin != page.origin) {
    return "confirm";
  }
  return "normal";
}

void sweep_fill_grants(std::unordered_map<std::string, FillGrant>& grants, std::int64_t now) {
  // Strict, as in the consumer: a grant issued at second 100 expires at 115, still works at 115
  // and is swept from 116 on.
  std::erase_if(grants, [now](const auto& entry) { return entry.second.expires_at < now; });
}

std::string issue_fill_grant(std::unordered_map<std::string, FillGrant>& grants,
                             const Record& record, const BrowserRequest& request,
                             std::string_view page_origin, std::string_view risk,
                             std::int64_t now) {
  // Same form as the request nonce: 24 random bytes, URL-safe Base64.
  std::string id = make_bridge_nonce();
  FillGrant grant;
  grant.record_id = record.id;
  grant.extension_id = request.extension_id;
  grant.origin = std::string(page_origin);
  grant.risk = std::string(risk);
  grant.tab_id = request.tab_id;
  grant.frame_id = request.frame_id;
  grant.expires_at = now + kFillGrantLifetimeSeconds;
  grants.insert_or_assign(id, std::move(grant));
  return id;
}

Result<FillGrant> consume_fill_grant(BrowserBridgeState& state, const BrowserRequest& request,
                                     std::string_view page_origin, std::int64_t now) {
  std::string grant_id;
  {
    auto payload = json::parse(request.payload);
    if (!payload || !payload->is_object()) return fail("grant_missing");
    const auto it = payload->find("grantId");
    if (it == payload->end() || !it->is_string()) return fail("grant_missing");
    grant_id = it->get<std::string>();
  }
  FillGrant grant;
  {
    auto grants = state.fill_grants.lock();
    if (!grants) return fail("bridge_state_unavailable");
    // Extracting under the lock lets just one of two requests with the same id succeed, and a
    // failed context check below does not put the grant back.
    auto node = (*grants)->extract(grant_id);
    if (node.empty()) return fail("grant_invalid_or_used");
    grant = std::move(node.mapped());
  }
  if (now > grant.expires_at || grant.extension_id != request.extension_id ||
      grant.tab_id != request.tab_id || grant.frame_id != request.frame_id ||
      grant.origin != page_origin) {
    return fail("context_changed");
  }
  return grant;
}

}  // namespace quillmar
