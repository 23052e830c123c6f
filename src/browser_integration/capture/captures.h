// Logins the extension proposes to save or update: kept in memory as pending
// proposals until the user decides in the window, asked about and withdrawn
// by the extension, listed for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/server/bridge_services.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/value.h"
#include "common/result.h"

namespace quillmar {

struct NormalizedUrl;

// The payload member `name` of `payload` as capture text: "" when absent or
// not a string; "capture_value_invalid" over `max` bytes or holding U+0000.
Result<std::string> capture_text_value(const json::Value& payload, std::string_view name,
                                       std::size_t max);
// "password_missing" for an empty password; for "propose_save",
// "username_missing" for a blank user name.
Status check_capture_credentials(std::string_view operation, std::string_view username,
                                 std::string_view password);
// The member's trimmed text when it is a non-blank string, else `fallback`;
// at most 200 characters.
std::string payload_title_text(const json::Value& payload, std::string_view name,
                               std::string_view fallback);
// Drops (and wipes) every proposal whose expiry is before `now`.
void purge_expired_captures(std::map<std::string, PendingCapture>& captures, std::int64_t now);
// The first proposal of the same kind, extension, tab, frame, origin and page
// address; null when none.
PendingCapture* find_matching_capture(std::map<std::string, PendingCapture>& captures,
                                      const BrowserRequest& request, const NormalizedUrl& page);

// "propose_save" and "propose_update", "confirm_capture", "dismiss_capture",
// after the dispatch's page check gave `page`.
Result<BridgeAnswer> handle_capture_proposal(BridgeServices& services,
                                             const BrowserRequest& request,
                                             const NormalizedUrl& page);
Result<BridgeAnswer> handle_confirm_capture(BridgeServices& services, const BrowserRequest& request,
                                            const NormalizedUrl& page);
Result<BridgeAnswer> handle_dismiss_capture(BridgeServices& services,
                                            const BrowserRequest& request);

// One pending proposal as the page shows it: never the password, the full
// user name, the address, the record or the browser context.
struct CaptureProposalSummary {
  std::string capture_id;
  std::string operation;
  std::string site;  // host of the proposal's page, "" when it does not normalise
  std::string title;
  std::string username_hint;
  std::int64_t expires_at = 0;

  void write_json(std::string& out) const;
};

// The user name as the page hints it: first character, "***", last
// character; "**" for two characters or fewer.
std::string capture_username_hint(std::string_view username);

// Drops proposals that expired before `now` (one expiring this second stays),
// then summarises those still pending, in the map's order; a poisoned lock
// lists nothing.
std::vector<CaptureProposalSummary> list_browser_capture_proposals(BrowserBridgeState& bridge,
                                                                   std::int64_t now);

}  // namespace quillmar
