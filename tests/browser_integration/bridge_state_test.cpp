// The bridge's in-memory state: nonces per extension, rate windows per source,
// the event ring, the "+00:00" time form, the digest, clearing on lock and
// poisoned parts.
#include "browser_integration/state/bridge_state.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "browser_integration/protocol.h"
#include "storage/session.h"

namespace quillmar {
namespace {

// 2026-03-05T07:08:09Z.
constexpr std::int64_t kBridgeStateEpochSecond = 1772694489;

// The cast comes before the multiplication, so the product is worked out in NanoCount, the type
// that the clock's Nanos takes.
TimePoint bridge_state_instant(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint{Nanos{static_cast<NanoCount>(seconds) * 1'000'000'000 + nanos}};
}

// Leaves the part poisoned, as a holder that failed mid-update would.
template <class T>
void poison_bridge_part(Guarded<T>& part) {
  // Throwing while the guard is alive makes its destructor run during stack unwinding, and that is
  // what marks the part. The int is caught here, so the test carries on, and from then on lock()
  // on this part gives a failed result.
  try {
    auto held = part.lock();
    throw 0;
  } catch (int) {
  }
}

// Turns the outcome into text, so that one EXPECT_EQ checks both refusal and reason, and a failing
// test prints the reason it got.
std::string bridge_state_error(const Status& status) {
  return status ? std::string("accepted") : status.error();
}

// A complete request in which only the type and address vary. Tests that need another browser
// overwrite the field afterwards, as the event ring test does.
BrowserRequest bridge_state_request(std::string message_type, std::string url) {
  BrowserRequest request;
  request.protocol_version = 1;
  request.message_type = std::move(message_type);
  request.request_id = "req-1";
  request.extension_id = "abcdefghijklmnopabcdefghijklmnop";
  request.browser = BrowserKind::kEdge;
  request.tab_id = 7;
  request.normalized_url = std::move(url);
  request.nonce = "nonce-1";
  return request;
}

// The digest is the first 16 hex digits of the hash, so 8 bytes. The text is hashed exactly as
// given: example.com and Example.com get different digests, and any folding of case has to happen
// before the call. The literal with the umlaut is split because "\xBC" followed directly by "c"
// would be read as one longer hex escape.
TEST(OriginDigest, KnownValuesAndLetterCase) {
  // Full hashes from the BLAKE3 reference C implementation (the c/ sources of
  // the Debian blake3 crate, a throwaway program hashing each text's bytes);
  // the empty text and "abc" are also BLAKE3's published vectors.
  const std::pair<std::string, std::string> cases[] = {
      {"", "af1349b9f5f9a1a6"},
      {"abc", "6437b3ac38465133"},
      {"https://example.com/login", "0ff03eff2afade63"},
      {"https://Example.com/login", "f565fecebb8d9453"},
      {"https://accounts.example.co.uk/path?q=1", "7df535440dd3cf08"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "7adbba2c6d8f6f9d"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(origin_digest(text), digest) << text;
    // A second call must agree with the first, because rate window keys are rebuilt from the
    // digest on each request.
    EXPECT_EQ(origin_digest(text), origin_digest(text)) << text;
  }
}

// The fraction takes the shortest of the three widths that loses nothing. 120'000 ns is 120
// microseconds, which three digits cannot hold, so it becomes .000120. 999'999'990 ns needs nine
// digits and keeps its last zero.
TEST(BridgeTimeText, FractionOfThreeSixOrNineDigitsOnlyWhenNotZero) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "2026-03-05T07:08:09+00:00"},
      {100'000'000, "2026-03-05T07:08:09.100+00:00"},
      {5'000'000, "2026-03-05T07:08:09.005+00:00"},
      {123'456'000, "2026-03-05T07:08:09.123456+00:00"},
      {120'000, "2026-03-05T07:08:09.000120+00:00"},
      {123'456'789, "2026-03-05T07:08:09.123456789+00:00"},
      {1, "2026-03-05T07:08:09.000000001+00:00"},
      {999'999'990, "2026-03-05T07:08:09.999999990+00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(bridge_time_text(bridge_state_instant(kBridgeStateEpochSecond, nanos)), text)
        << nanos;
  }
  EXPECT_EQ(bridge_time_text(TimePoint{}), "1970-01-01T00:00:00+00:00");
}

TEST(BridgeTimeText, TheSystemClockGivesTheForm) {
  // No TestClock is set here, so the time cannot be known beforehand and only its shape is
  // checked.
  BrowserBridgeState state;
  record_last_connection(state);
  // The first star unwraps the lock result and the second the guard. The optional is copied out,
  // because the guard is a temporary that ends with this statement.
  const auto last = **state.last_connected_at.lock();
  ASSERT_TRUE(last);
  static const std::regex pattern(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(*last, pattern)) << *last;
}

// The last two arguments are the expiry to store and the current time, both in seconds. The cache
// maps "extension:nonce" to the expiry, so two extensions may use the same nonce, while a repeat
// within one extension is refused.
TEST(ClaimRequestNonce, NoncesAreTrackedPerExtension) {
  BrowserBridgeState state;
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n1", 100, 90)), "accepted");
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-b", "n1", 100, 90)), "accepted");
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n1", 100, 95)),
            "nonce_replayed");
  // The key joins with ":", so a colon moved between the parts is another key.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a:n", "1", 100, 95)), "accepted");
  // Locked only after the last claim, since each claim needs this same part.
  const auto cache = state.replay_cache.lock();
  EXPECT_EQ((*cache)->at("ext-a:n1"), 100);
  EXPECT_EQ((*cache)->at("ext-b:n1"), 100);
}

// The sweep removes an entry only when its expiry is less than now. An expiry of 100 still blocks
// at 100 and is gone at 101.
TEST(ClaimRequestNonce, AnExpiryEqualToNowSurvivesTheSweep) {
  BrowserBridgeState state;
  ASSERT_TRUE(claim_request_nonce(state, "ext-a", "n1", 100, 90));
  ASSERT_TRUE(claim_request_nonce(state, "ext-b", "n9", 100, 90));
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n1", 100, 100)),
            "nonce_replayed");
  // One second later the sweep has removed both entries: the key is new again.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n1", 130, 101)), "accepted");
  const auto cache = state.replay_cache.lock();
  // A size of 1 shows that the sweep covers the whole cache: ext-b's entry went too, although the
  // claim came from ext-a.
  EXPECT_EQ((*cache)->size(), 1u);
  EXPECT_EQ((*cache)->at("ext-a:n1"), 130);
}

// A refused claim still writes its own expiry, so repeating a nonce with later expiries prolongs
// its refusal. Here the stored value goes from 50 to 70 to 80.
TEST(ClaimRequestNonce, AReplayReplacesTheStoredExpiry) {
  BrowserBridgeState state;
  ASSERT_TRUE(claim_request_nonce(state, "ext-a", "n2", 50, 40));
  // Refused at 45 because 50 has not passed, yet 70 is now stored. With 50 still in place, the
  // claim at 60 below would have been accepted.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n2", 70, 45)),
            "nonce_replayed");
  // Kept until 70 now, no longer until 50.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n2", 80, 60)),
            "nonce_replayed");
  EXPECT_EQ((*state.replay_cache.lock())->at("ext-a:n2"), 80);
  // 80 is less than 81, so the entry is swept and the nonce counts as new.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n2", 90, 81)), "accepted");
}

// A request counts against its source until it is more than 10 seconds old. Those made at 1000
// still fill the window at 1010 and have dropped out at 1011.
TEST(ClaimRateSlot, ThirtyRequestsInElevenSecondsPerSource) {
  BrowserBridgeState state;
  constexpr std::int64_t t = 1'000;
  const std::string page = "https://example.com/login";
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(claim_rate_slot(state, "ext-a", 7, page, t)) << i;
  EXPECT_EQ(bridge_state_error(claim_rate_slot(state, "ext-a", 7, page, t + 10)), "rate_limited");
  EXPECT_EQ(bridge_state_error(claim_rate_slot(state, "ext-a", 7, page, t + 10)), "rate_limited");
  // The refused requests at t + 10 were not counted: a full 30 again at t + 11.
  for (int i = 0; i < 30; ++i) {
    // Had the two refusals at t + 10 been stored, only 28 requests would fit here and the loop
    // would fail at i = 28.
    ASSERT_TRUE(claim_rate_slot(state, "ext-a", 7, page, t + 11)) << i;
  }
  EXPECT_EQ(bridge_state_error(claim_rate_slot(state, "ext-a", 7, page, t + 11)), "rate_limited");

  const auto windows = state.rate_windows.lock();
  // The key is extension, tab and page digest, so the address itself does not appear in the map.
  const auto& times = (*windows)->at("ext-a:7:" + origin_digest(page));
  EXPECT_EQ(times.size(), 30u);
  // The oldest time left is 1011, so expired times are really removed from the list and not just
  // left out of the count.
  EXPECT_EQ(times.front(), t + 11);
}

TEST(ClaimRateSlot, OtherTabsPagesAndExtensionsCountApart) {
  BrowserBridgeState state;
  constexpr std::int64_t t = 5'000;
  const std::string page = "https://example.com/login";
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(claim_rate_slot(state, "ext-a", 7, page, t));
  // Makes sure the first source is full. Without this, the acceptances below would prove nothing
  // about separate counting.
  ASSERT_FALSE(claim_rate_slot(state, "ext-a", 7, page, t));

  EXPECT_TRUE(claim_rate_slot(state, "ext-a", 8, page, t));
  EXPECT_TRUE(claim_rate_slot(state, "ext-a", -7, page, t));
  EXPECT_TRUE(claim_rate_slot(state, "ext-a", 7, "https://example.com/account", t));
  // The capital letter changes the digest, so this address gets its own window.
  EXPECT_TRUE(claim_rate_slot(state, "ext-a", 7, "https://Example.com/login", t));
  EXPECT_TRUE(claim_rate_slot(state, "ext-b", 7, page, t));

  const auto windows = state.rate_windows.lock();
  // The minus sign stays in the key, which keeps tab -7 apart from tab 7.
  EXPECT_EQ((*windows)->count("ext-a:-7:" + origin_digest(page)), 1u);
}

TEST(RecordSecurityEvent, FieldsOfTheEventWithoutTheAddress) {
  // Event times come from the scoped clock, so the exact text can be compared. 250'000'000 ns
  // shows as .250.
  TestClock clock(bridge_state_instant(kBridgeStateEpochSecond, 250'000'000));
  ScopedClock scoped(clock);
  BrowserBridgeState state;
  const auto request = bridge_state_request("foo", "https://example.com/login?user=alice");
  record_security_event(state, request, false, "message_type_unknown");

  const auto events = state.security_events.lock();
  ASSERT_EQ((*events)->size(), 1u);
  const BrowserSecurityEvent& event = (*events)->front();
  EXPECT_EQ(event.occurred_at, "2026-03-05T07:08:09.250+00:00");
  EXPECT_EQ(event.browser, "edge");
  EXPECT_EQ(event.extension_id, "abcdefghijklmnopabcdefghijklmnop");
  // The operation is the request's message type as received, even when that type is unknown.
  EXPECT_EQ(event.operation, "foo");
  // The digest covers the whole address with its query, so the user name in it is not readable in
  // the event.
  EXPECT_EQ(event.origin_digest, origin_digest("https://example.com/login?user=alice"));
  EXPECT_EQ(event.origin_digest.size(), 16u);
  EXPECT_FALSE(event.success);
  EXPECT_EQ(event.reason, "message_type_unknown");
}

// 101 events go into a ring of 100. The clock moves one millisecond after each, so event i carries
// i milliseconds and both its address and its time identify it.
TEST(RecordSecurityEvent, TheHundredNewestAreKeptNewestFirst) {
  TestClock clock(bridge_state_instant(kBridgeStateEpochSecond));
  ScopedClock scoped(clock);
  BrowserBridgeState state;
  for (int i = 0; i <= 100; ++i) {
    auto request = bridge_state_request("status", "https://example.com/" + std::to_string(i));
    request.browser = BrowserKind::kChrome;
    record_security_event(state, request, true, "vault_unlocked");
    clock.advance(std::chrono::milliseconds(1));
  }
  const auto events = state.security_events.lock();
  const auto& queue = **events;
  // An ASSERT, because front() and back() below must not be called on an empty queue.
  ASSERT_EQ(queue.size(), 100u);
  // Event 0 is gone; 100 is first, 1 last.
  EXPECT_EQ(queue.front().origin_digest, origin_digest("https://example.com/100"));
  EXPECT_EQ(queue.front().occurred_at, "2026-03-05T07:08:09.100+00:00");
  EXPECT_EQ(queue.back().origin_digest, origin_digest("https://example.com/1"));
  EXPECT_EQ(queue.back().occurred_at, "2026-03-05T07:08:09.001+00:00");
  EXPECT_EQ(queue.front().browser, "chrome");
  EXPECT_TRUE(queue.front().success);
  EXPECT_EQ(queue.front().reason, "vault_unlocked");
}

TEST(RecordLastConnection, EachCallReplacesTheTime) {
  TestClock clock(bridge_state_instant(kBridgeStateEpochSecond));
  ScopedClock scoped(clock);
  BrowserBridgeState state;
  // Until the first connection is recorded the optional is empty.
  EXPECT_FALSE(**state.last_connected_at.lock());
  record_last_connection(state);
  EXPECT_EQ(**state.last_connected_at.lock(), "2026-03-05T07:08:09+00:00");
  // 1500 microseconds do not fit in three digits, so the fraction is written with six, as .001500.
  clock.advance(std::chrono::microseconds(1'500));
  record_last_connection(state);
  EXPECT_EQ(**state.last_connected_at.lock(), "2026-03-05T07:08:09.001500+00:00");
}

// Fills all six parts, so a test sees what clearing leaves.
void fill_bridge_state(BrowserBridgeState& state) {
  // A failing ASSERT leaves only this helper, not the test that called it, so the test would go on
  // with a partly filled state.
  ASSERT_TRUE(claim_request_nonce(state, "ext-a", "n1", 100, 90));
  ASSERT_TRUE(claim_rate_slot(state, "ext-a", 7, "https://example.com/", 90));
  (*state.fill_grants.lock())->emplace("grant-1", FillGrant{.record_id = "r1", .expires_at = 105});
  PendingCapture capture;
  capture.capture_id = "capture-1";
  (*state.pending_captures.lock())->emplace("capture-1", capture);
  record_security_event(state, bridge_state_request("status", "https://example.com/"), true,
                        "vault_unlocked");
  record_last_connection(state);
}

TEST(ClearBridgeState, DropsGrantsAndCapturesAndKeepsTheRest) {
  BrowserBridgeState state;
  fill_bridge_state(state);
  clear_bridge_state(state);
  EXPECT_TRUE((*state.fill_grants.lock())->empty());
  EXPECT_TRUE((*state.pending_captures.lock())->empty());
  // The counts and nonces outlive a lock, so locking and unlocking does not give a source a fresh
  // allowance.
  EXPECT_EQ((*state.replay_cache.lock())->size(), 1u);
  EXPECT_EQ((*state.rate_windows.lock())->size(), 1u);
  EXPECT_EQ((*state.security_events.lock())->size(), 1u);
  EXPECT_TRUE(**state.last_connected_at.lock());
  // A nonce seen before the lock is still refused after it.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n1", 100, 95)),
            "nonce_replayed");
}

// Makes one record per address in the given order, so a record's position equals the index of its
// address in the list.
UnlockedVault bridge_state_vault(std::string path, std::vector<std::string> addresses) {
  UnlockedVault vault;
  vault.vault_path = std::move(path);
  for (std::string& address : addresses) {
    Record record;
    record.fields["url"] = std::move(address);
    vault.data.records.push_back(std::move(record));
  }
  return vault;
}

std::vector<std::size_t> bridge_state_matches(const SiteMatchIndex& index, const char* page) {
  std::vector<std::size_t> positions;
  // The result of normalize_origin is dereferenced unchecked, so callers must pass a page address
  // that it accepts. The positions index into vault.data.records.
  for (const auto& match : index.match(*normalize_origin(page))) {
    positions.push_back(match.position);
  }
  return positions;
}

// The kept index is reused only while the vault path, change marker and record count all agree
// with it. The steps below change one of these at a time or show the reuse.
TEST(BridgeSiteIndex, KeptWhileTheVaultIsUnchangedAndRebuiltWhenItChanges) {
  BrowserBridgeState state;
  UnlockedVault vault =
      bridge_state_vault("/v/a.enc", {"https://example.com/", "https://example.org/"});
  const auto first = bridge_site_index(state, vault);
  ASSERT_TRUE(first);
  EXPECT_EQ(bridge_state_matches(**first, "https://example.com/x"), std::vector<std::size_t>{0});
  // The same pointer comes back, which proves reuse rather than an equal index built again.
  EXPECT_EQ(bridge_site_index(state, vault)->get(), first->get());

  // An edit moves the marker on: the next request sees it.
  vault.data.records[0].fields["url"] = "https://example.net/";
  // Path and record count are the same as before, so the new marker is what tells this edit apart.
  // Code that edits a record in place has to call this.
  vault.note_change();
  const auto edited = bridge_site_index(state, vault);
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->get(), first->get());
  EXPECT_TRUE(bridge_state_matches(**edited, "https://example.com/").empty());
  EXPECT_EQ(bridge_state_matches(**edited, "https://example.net/"), std::vector<std::size_t>{0});
  // A handler still holding the old index may finish with it.
  EXPECT_EQ(bridge_state_matches(**first, "https://example.com/"), std::vector<std::size_t>{0});

  // Another vault file with the same marker, or records added without a new
  // marker, are not taken for the kept one.
  UnlockedVault other = bridge_state_vault("/v/b.enc", {"https://example.com/"});
  // Copying the marker leaves the path and the record count to tell the two vaults apart.
  other.change_marker = vault.change_marker;
  const auto for_other = bridge_site_index(state, other);
  ASSERT_TRUE(for_other);
  EXPECT_EQ((*for_other)->record_count(), 1U);
  // Path and marker stay equal while the count goes from 1 to 2. Both records have the same
  // address, so a rebuilt index matches positions 0 and 1.
  other.data.records.push_back(other.data.records[0]);
  const auto grown = bridge_site_index(state, other);
  ASSERT_TRUE(grown);
  EXPECT_EQ(bridge_state_matches(**grown, "https://example.com/"),
            (std::vector<std::size_t>{0, 1}));
}

TEST(BridgeSiteIndex, ALockDropsTheIndexAndTheMemo) {
  BrowserBridgeState state;
  const UnlockedVault vault = bridge_state_vault("/v/a.enc", {"https://example.com/"});
  // Held until the end of the test. While this index is alive a new one cannot get the same
  // address, so the pointer comparison further down is meaningful.
  const auto before = bridge_site_index(state, vault);
  ASSERT_TRUE(before);
  EXPECT_EQ((*state.site_index.lock())->memo.size(), 1U);

  clear_bridge_state(state);
  {
    // The inner block releases this guard before bridge_site_index needs the same part again.
    auto slot = state.site_index.lock();
    ASSERT_TRUE(slot);
    EXPECT_EQ((*slot)->index, nullptr);
    EXPECT_EQ((*slot)->memo.size(), 0U);
    EXPECT_TRUE((*slot)->vault_path.empty());
  }
  // The same session unlocked again is indexed afresh.
  const auto after = bridge_site_index(state, vault);
  ASSERT_TRUE(after);
  EXPECT_NE(after->get(), before->get());
  EXPECT_EQ(bridge_state_matches(**after, "https://example.com/"), std::vector<std::size_t>{0});

  poison_bridge_part(state.site_index);
  // The vault is the one just indexed, but with the part poisoned the call returns an error
  // instead of an index.
  const auto refused = bridge_site_index(state, vault);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bridge_state_unavailable");
  clear_bridge_state(state);  // skips the poisoned part
  EXPECT_FALSE(state.site_index.lock());
}

// Each part is poisoned in turn on a fresh state, so whichever is cleared first, its failure must
// not keep the other from being emptied.
TEST(ClearBridgeState, APoisonedPartIsSkippedAndTheOtherCleared) {
  {
    BrowserBridgeState state;
    fill_bridge_state(state);
    // Poisoned only after filling, because filling has to lock this part.
    poison_bridge_part(state.fill_grants);
    clear_bridge_state(state);
    // Clearing does not repair a poisoned part: its lock still fails afterwards.
    EXPECT_FALSE(state.fill_grants.lock());
    EXPECT_TRUE((*state.pending_captures.lock())->empty());
  }
  {
    BrowserBridgeState state;
    fill_bridge_state(state);
    poison_bridge_part(state.pending_captures);
    clear_bridge_state(state);
    EXPECT_TRUE((*state.fill_grants.lock())->empty());
    EXPECT_FALSE(state.pending_captures.lock());
  }
}

TEST(BridgeStatePoisoned, ClaimsAreUnavailableAndBookkeepingIsSkipped) {
  BrowserBridgeState state;
  poison_bridge_part(state.replay_cache);
  // When the cache cannot be read, the claim is refused, since a repeated nonce could no longer be
  // recognised.
  EXPECT_EQ(bridge_state_error(claim_request_nonce(state, "ext-a", "n1", 100, 90)),
            "bridge_state_unavailable");
  // Each part fails alone.
  EXPECT_TRUE(claim_rate_slot(state, "ext-a", 7, "https://example.com/", 90));
  poison_bridge_part(state.rate_windows);
  EXPECT_EQ(bridge_state_error(claim_rate_slot(state, "ext-a", 7, "https://example.com/", 90)),
            "bridge_state_unavailable");

  poison_bridge_part(state.security_events);
  poison_bridge_part(state.last_connected_at);
  // Neither recording function returns a status. The test shows that they come back without
  // throwing and leave the poisoned parts as they were.
  record_security_event(state, bridge_state_request("status", "https://example.com/"), true,
                        "vault_unlocked");
  record_last_connection(state);
  EXPECT_FALSE(state.security_events.lock());
  EXPECT_FALSE(state.last_connected_at.lock());
}

}  // namespace
}  // namespace quillmar
