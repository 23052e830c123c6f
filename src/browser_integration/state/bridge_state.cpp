/*
 * Keeps the browser bridge's shared bookkeeping: two claims that admit or refuse a request, a
 * bounded event log, a connection stamp, a cached site index and the clearing of what must not
 * outlast an open vault. Operations on the state lock one part at a time. The claims and
 * bridge_site_index report a lock that cannot be had as an error, while the others pass over it.
 * Times for the limits come from the caller, whereas the stamps read the clock here.
 */
#include "browser_integration/state/bridge_state.h"

#include <blake3.h>

#include <limits>

#include "browser_integration/protocol.h"
#include "common/hash.h"
#include "storage/session.h"

namespace quillmar {
namespace {

constexpr std::string_view kBridgeStateUnavailable = "bridge_state_unavailable";

std::string bridge_state_now_text() { return bridge_time_text(utc_now()); }

}  // namespace

std::string origin_digest(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  unsigned char hash[8];
  // BLAKE3 output is a prefix stream: the first 8 bytes of any length agree.
  blake3_hasher_finalize(&hasher, hash, sizeof hash);
  return hex_lower(hash);
}

std::string bridge_time_text(TimePoint instant) {
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"; keep the fewest of 0, 3, 6 or 9 digits
  // that hold the fraction.
  std::string text = format_rfc3339_nanos(instant);
  text.pop_back();
  // With the "Z" gone, the last ten characters are the point and nine digits, so this is the
  // point's index. For ".120000000" the loop drops two groups of zeros and keeps ".120"; for a
  // zero fraction the point goes as well.
  const std::size_t point = text.size() - 10;
  std::size_t digits = 9;
  while (digits > 0 && text.compare(point + 1 + digits - 3, 3, "000") == 0) digits -= 3;
  text.resize(digits == 0 ? point : point + 1 + digits);
  text += "+00:00";
  return text;
}

Status claim_request_nonce(BrowserBridgeState& state, std::string_view extension_id,
                           std::string_view nonce, std::int64_t expires_at, std::int64_t now) {
  std::string key;
  key.reserve(extension_id.size() + 1 + nonce.size());
  key.append(extension_id).append(1, ':').append(nonce);

  auto cache = state.replay_cache.lock();
  if (!cache) return fail(std::string(kBridgeStateUnavailable));
  auto& entries = **cache;
  // Swept before the insert, so a nonce whose expiry has passed can be claimed afresh and the map
  // does not fill up with dead entries.
  std::erase_if(entries, [now](const auto& entry) { return entry.second < now; });
  const auto [it, inserted] = entries.try_emplace(std::move(key), expires_at);
  if (!inserted) {
    it->second = expires_at;
    return fail("nonce_replayed");
  }
  return {};
}

Status claim_rate_slot(BrowserBridgeState& state, std::string_view extension_id,
                       std::int64_t tab_id, std::string_view normalized_url, std::int64_t now) {
  std::string key(extension_id);
  key += ':';
  key += std::to_string(tab_id);
  key += ':';
  key += origin_digest(normalized_url);

  // now - 10 without overflow for any caller's now.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t oldest =
      now < kMin + kBrowserRateWindowSeconds ? kMin : now - kBrowserRateWindowSeconds;

  auto windows = state.rate_windows.lock();
  if (!windows) return fail(std::string(kBridgeStateUnavailable));
  // A source seen for the first time gets an empty window here. Pruning from the front relies on
  // oldest-first order, which holds while callers pass times that do not go back.
  auto& times = (**windows)[std::move(key)];
  while (!times.empty() && times.front() < oldest) times.pop_front();
  // A refused request is not pushed, so repeated tries do not lengthen the wait.
  if (times.size() >= kBrowserRateLimit) return fail("rate_limited");
  times.push_back(now);
  return {};
}

void record_security_event(BrowserBridgeState& state, const BrowserRequest& request, bool success,
                           std::string_view reason) {
  // Built before the lock, so the hash stays outside it; the time is read
  // under it, so the queue's order is the order of the stamps.
  BrowserSecurityEvent event{
      .browser = std::string(browser_kind_name(request.browser)),
      .extension_id = request.extension_id,
      .operation = request.message_type,
      .origin_digest = origin_digest(request.normalized_url),
      .success = success,
      .reason = std::string(reason),
  };
  auto events = state.security_events.lock();
  if (!events) return;
  auto& queue = **events;
  event.occurred_at = bridge_state_now_text();
  queue.push_front(std::move(event));
  while (queue.size() > kMaxBrowserSecurityEvents) queue.pop_back();
}

void record_last_connection(BrowserBridgeState& state) {
  auto last = state.last_connected_at.lock();
  if (!last) return;
  **last = bridge_state_now_text();
}

Result<std::shared_ptr<const SiteMatchIndex>> bridge_site_index(BrowserBridgeState& state,
                                                                const UnlockedVault& vault) {
  auto slot = state.site_index.lock();
  if (!slot) return fail(std::string(kBridgeStateUnavailable));
  BridgeSiteIndexSlot& kept = **slot;
  const std::vector<Record>& records = vault.data.records;
  if (kept.index && kept.change_marker == vault.change_marker &&
      kept.record_count == records.size() && kept.vault_path == vault.vault_path) {
    return kept.index;
  }
  // Drop the old index first, so that two are never held at once.
  kept.index.reset();
  // The build runs under the part's lock. The values that identify it are stored after it, so if
  // it throws, index stays null and the next call builds again.
  kept.index = std::make_shared<const SiteMatchIndex>(records, &kept.memo);
  kept.vault_path = vault.vault_path;
  kept.change_marker = vault.change_marker;
  kept.record_count = records.size();
  return kept.index;
}

void clear_bridge_state(BrowserBridgeState& state) {
  // One part at a time: each lock is released before the next is taken.
  if (auto grants = state.fill_grants.lock()) (*grants)->clear();
  if (auto captures = state.pending_captures.lock()) (*captures)->clear();
  if (auto slot = state.site_index.lock()) {
    BridgeSiteIndexSlot& kept = **slot;
    // Answers may be shared between the index and the memo, so both let go; a caller still holding
    // the index keeps its share until it is done.
    kept.index.reset();
    kept.memo.clear();
    kept.vault_path.clear();
    kept.change_marker = 0;
    kept.record_count = 0;
  }
}

}  // namespace quillmar
