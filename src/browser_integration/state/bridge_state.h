// The browser bridge's in-memory state, shared by the bridge server thread and
// the command threads, never written to disk: replay cache, rate windows, fill
// grants, capture proposals, the security-event log, the last connection and
// the open vault's site index.
//
// Lock order: the vault session lock first, then at most one part of this
// object. No code holds two parts at once, and none waits for the session lock
// while it holds a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "browser_integration/site_index.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/time.h"

namespace quillmar {

struct BrowserRequest;
struct UnlockedVault;

// The bridge keeps the 100 newest events.
inline constexpr std::size_t kMaxBrowserSecurityEvents = 100;
// A source (extension, tab, page) gets 30 admitted requests in the eleven
// whole seconds from now - 10 to now.
inline constexpr std::size_t kBrowserRateLimit = 30;
inline constexpr std::int64_t kBrowserRateWindowSeconds = 10;

// What the user made of a capture proposal.
enum class CaptureState { Pending, Saved, Rejected };

// A proposal lives this many seconds from its creation.
inline constexpr std::int64_t kCaptureLifetimeSeconds = 120;

// A login the browser proposed to save ("propose_save") or whose changed
// password it proposed to store ("propose_update"), waiting for the user.
// Held in memory only; the user name and password are wiped whenever the
// proposal is decided or dropped.
struct PendingCapture {
  std::string capture_id;
  std::string operation;  // "propose_save" or "propose_update"
  std::string extension_id;
  std::string origin;  // the page's normalised origin
  SecretString username;
  SecretString password;
  std::string title;
  std::string url;  // the page's origin and path
  std::optional<std::string> record_id;
  std::int64_t tab_id = 0;
  std::int64_t frame_id = 0;
  std::int64_t expires_at = 0;  // Unix seconds
  CaptureState state = CaptureState::Pending;
  // The record this proposal's own approval appended to the open vault while
  // the save after it failed; a later approval saves that record instead of
  // taking it for a login that was already there.
  std::optional<std::string> unsaved_record_id;

  // Zeroes the user name and password and leaves both empty.
  void wipe_secrets() noexcept {
    username.clear();
    password.clear();
  }
};

// One bridge request that reached the server's checks. Holds no credential,
// record id or page address: the address only as its digest. The status
// command shows the fields under "occurredAt", "browser", "extensionId",
// "operation", "originDigest", "success" and "reason".
struct BrowserSecurityEvent {
  std::string occurred_at;   // bridge_time_text
  std::string browser;       // "chrome" or "edge"
  std::string extension_id;  // as received, unverified when refused early
  std::string operation;     // message_type as received, known or not
  std::string origin_digest;
  bool success = false;
  std::string reason;  // the reply's status
};

// One single-use authorisation to fill or copy one record's field, for the
// extension, tab, frame and page origin of the request that listed it. It
// holds references and context only, no secret.
struct FillGrant {
  std::string record_id;
  std::string extension_id;
  std::string origin;
  std::string risk;  // "high", "confirm" or "normal"
  std::int64_t tab_id = 0;
  std::int64_t frame_id = 0;
  std::int64_t expires_at = 0;  // Unix seconds: issue time + 15
};

// The open vault's records prepared for site matching, kept between requests
// for as long as the vault and its change marker stay the same, and the
// address memo the builds go through (so a rebuild after one edit converts
// only that record's address). Both hold record addresses: a lock drops them.
struct BridgeSiteIndexSlot {
  std::string vault_path;
  std::uint64_t change_marker = 0;
  std::size_t record_count = 0;
  std::shared_ptr<const SiteMatchIndex> index;  // none: nothing built
  OriginMemo memo;
};

// Seven parts, each behind its own lock; every part starts empty.
struct BrowserBridgeState {
  // "<extension id>:<nonce>" -> expiry (Unix seconds).
  Guarded<std::unordered_map<std::string, std::int64_t>> replay_cache;
  // "<extension id>:<tab id>:<origin digest>" -> admitted times, oldest first.
  Guarded<std::unordered_map<std::string, std::deque<std::int64_t>>> rate_windows;
  // Grant id -> grant.
  Guarded<std::unordered_map<std::string, FillGrant>> fill_grants;
  // Capture id -> proposal.
  Guarded<std::map<std::string, PendingCapture>> pending_captures;
  // Newest first, at most kMaxBrowserSecurityEvents.
  Guarded<std::deque<BrowserSecurityEvent>> security_events;
  // When a request was last handled successfully (bridge_time_text).
  Guarded<std::optional<std::string>> last_connected_at;
  Guarded<BridgeSiteIndexSlot> site_index;
};

// The first 16 lowercase hex characters of the BLAKE3 hash of `text`.
std::string origin_digest(std::string_view text);

// RFC 3339 UTC to the second, a fraction of 3, 6 or 9 digits when not zero
// (the fewest of those that hold it), then "+00:00".
std::string bridge_time_text(TimePoint instant);

// `now` below is the caller's Unix time in whole seconds. A poisoned part
// gives "bridge_state_unavailable" to the two claims; the bookkeeping skips it.

// Sweeps expired nonces (an expiry equal to now stays), then stores this one
// until `expires_at`; "nonce_replayed" when the extension sent it before, in
// which case its expiry is replaced.
Status claim_request_nonce(BrowserBridgeState& state, std::string_view extension_id,
                           std::string_view nonce, std::int64_t expires_at, std::int64_t now);
// Admits the request and counts it unless the source already has 30 requests
// within the window: "rate_limited", not counted.
Status claim_rate_slot(BrowserBridgeState& state, std::string_view extension_id,
                       std::int64_t tab_id, std::string_view normalized_url, std::int64_t now);
// Puts the request's event in front, stamped with the current clock (utc_now).
void record_security_event(BrowserBridgeState& state, const BrowserRequest& request, bool success,
                           std::string_view reason);
// Stamps the last connection with the current clock (utc_now).
void record_last_connection(BrowserBridgeState& state);
// The site index of `vault`'s records: the one kept when it was built for the
// same vault file, change marker and record count, else built afresh and
// kept. Called with the vault session held (session first, then this part);
// "bridge_state_unavailable" when the part is poisoned.
Result<std::shared_ptr<const SiteMatchIndex>> bridge_site_index(BrowserBridgeState& state,
                                                                const UnlockedVault& vault);
// Drops every fill grant, then every capture proposal, then the site index and
// its address memo, one lock at a time; events, the last connection, nonces
// and rate windows survive a lock.
void clear_bridge_state(BrowserBridgeState& state);

}  // namespace quillmar
