/*
 * Checks how the risk of filling a page is rated, and how a grant lives from issue to use, expiry,
 * sweep or clearing. The risk table needs no state. The other tests share a fixture that issues
 * grants into a bridge state and consumes them through a request whose payload carries the id.
 * Times are plain integers passed in by each test, so expiry is tested without waiting.
 */
#include "browser_integration/autofill/fill_grants.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/site_match.h"
#include "document/elements.h"

namespace quillmar {
namespace {

// A URL that fails to normalize is recorded as a test failure and yields an empty value, so the
// remaining rows still run.
NormalizedUrl grant_page(std::string_view text) {
  auto page = normalize_origin(text);
  EXPECT_TRUE(page) << text;
  return page ? *page : NormalizedUrl{};
}

BrowserRequest grant_request(std::string payload = "null") {
  BrowserRequest request;
  request.message_type = "request_fill";
  request.extension_id = std::string(32, 'a');
  request.tab_id = 7;
  request.frame_id = 0;
  request.payload = std::move(payload);
  return request;
}

// Folds success into "ok", so one string comparison covers both outcomes and a wrongly accepted
// grant shows up readably.
std::string grant_error(const Result<FillGrant>& r) { return r ? std::string("ok") : r.error(); }

TEST(FillGrantRisk, Rows) {
  struct Row {
    const char* page;
    BrowserMatchMode mode;
    const char* record;
    const char* risk;
  };
  // The page alone can force "high", even when the record equals it: plain http, an explicit port,
  // an IP address, or a non-ASCII or punycode host. An ordinary https page gets "confirm" when the
  // record differs in scheme or port, or when the match mode is looser than ExactHost. A differing
  // path such as /a stays "normal".
  const Row rows[] = {
      {"http://example.com/", BrowserMatchMode::ExactHost, "http://example.com/", "high"},
      {"https://example.com:8443/", BrowserMatchMode::ExactHost, "https://example.com:8443/",
       "high"},
      {"https://192.168.1.2/", BrowserMatchMode::ExactHost, "https://192.168.1.2/", "high"},
      {"https://bücher.de/", BrowserMatchMode::ExactHost, "https://bücher.de/", "high"},
      {"https://xn--bcher-kva.de/", BrowserMatchMode::ExactHost, "https://xn--bcher-kva.de/",
       "high"},
      {"https://example.com/a", BrowserMatchMode::ExactHost, "https://example.com/", "normal"},
      {"https://example.com/", BrowserMatchMode::ExactHost, "http://example.com/", "confirm"},
      {"https://example.com/", BrowserMatchMode::ExactHost, "https://example.com:8443/", "confirm"},
      {"https://example.com/", BrowserMatchMode::BaseDomain, "https://example.com/", "confirm"},
      {"https://example.com/", BrowserMatchMode::EquivalentDomain, "https://example.com/",
       "confirm"},
      {"https://localhost/", BrowserMatchMode::ExactHost, "https://localhost/", "normal"},
      {"http://localhost/", BrowserMatchMode::ExactHost, "http://localhost/", "high"},
  };
  for (const Row& row : rows) {
    SiteMatch match{row.mode, grant_page(row.record)};
    EXPECT_EQ(fill_grant_risk(grant_page(row.page), match), row.risk)
        << row.page << " " << row.record;
  }
}

class FillGrantTest : public ::testing::Test {
 protected:
  // The lock guard is a local, so the grants are unlocked again before a test goes on to consume
  // one.
  std::string issue(std::int64_t now, const char* origin = "https://example.com") {
    auto grants = state_.fill_grants.lock();
    return issue_fill_grant(**grants, record_, grant_request(), origin, "normal", now);
  }
  Result<FillGrant> consume(const std::string& id, std::int64_t now,
                            BrowserRequest request = grant_request(),
                            const char* origin = "https://example.com") {
    // Replaces whatever payload the caller set; tests of malformed payloads must therefore call
    // consume_fill_grant directly.
    request.payload = R"({"grantId":")" + id + R"("})";
    return consume_fill_grant(state_, request, origin, now);
  }

  BrowserBridgeState state_;
  Record record_{.id = "record-1"};
};

TEST_F(FillGrantTest, IssuedGrantsAreDistinctAndCarryTheRequestsContext) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(issue(1000));
  // The set merges equal ids, so a size of 3 proves that no two were the same.
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
  }
  const auto grant = consume(*ids.begin(), 1000);
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->record_id, "record-1");
  EXPECT_EQ(grant->extension_id, std::string(32, 'a'));
  EXPECT_EQ(grant->origin, "https://example.com");
  EXPECT_EQ(grant->risk, "normal");
  EXPECT_EQ(grant->tab_id, 7);
  EXPECT_EQ(grant->expires_at, 1015);
  // The other two stay usable.
  for (auto it = std::next(ids.begin()); it != ids.end(); ++it) EXPECT_TRUE(consume(*it, 1000));
}

TEST_F(FillGrantTest, SingleUseAndLifetime) {
  const std::string id = issue(1000);
  // The expiry second itself still counts: issued at 1000, the grant expires at 1015 and works at
  // 1015, but not at 1016.
  EXPECT_TRUE(consume(id, 1015));
  EXPECT_EQ(grant_error(consume(id, 1015)), "grant_invalid_or_used");
  const std::string late = issue(1000);
  // An expired grant reports a changed context on the first try and is spent by it, so the second
  // try no longer finds it.
  EXPECT_EQ(grant_error(consume(late, 1016)), "context_changed");
  EXPECT_EQ(grant_error(consume(late, 1016)), "grant_invalid_or_used");
}

TEST_F(FillGrantTest, ContextChangesSpendTheGrant) {
  struct Row {
    const char* what;
    BrowserRequest request;
    const char* origin;
  };
  BrowserRequest other_tab = grant_request();
  other_tab.tab_id = 8;
  BrowserRequest other_frame = grant_request();
  other_frame.frame_id = 1;
  BrowserRequest other_extension = grant_request();
  other_extension.extension_id = std::string(32, 'b');
  const Row rows[] = {{"tab", other_tab, "https://example.com"},
                      {"frame", other_frame, "https://example.com"},
                      {"extension", other_extension, "https://example.com"},
                      {"origin", grant_request(), "https://example.org"}};
  for (const Row& row : rows) {
    // Each row needs its own grant because the mismatch uses it up.
    const std::string id = issue(1000);
    EXPECT_EQ(grant_error(consume(id, 1000, row.request, row.origin)), "context_changed")
        << row.what;
    // Retried with the right context and in time, so only the earlier failed attempt can explain
    // the refusal.
    EXPECT_EQ(grant_error(consume(id, 1000)), "grant_invalid_or_used") << row.what;
  }
}

TEST_F(FillGrantTest, PayloadWithoutAGrantId) {
  for (const char* payload : {"null", "[]", "{}", R"({"grantId":5})", R"({"grantid":"x"})"}) {
    EXPECT_EQ(grant_error(
                  consume_fill_grant(state_, grant_request(payload), "https://example.com", 1000)),
              "grant_missing")
        << payload;
  }
  EXPECT_EQ(grant_error(consume("never-issued", 1000)), "grant_invalid_or_used");
}

TEST_F(FillGrantTest, SweepDropsOnlyExpiredGrantsAndClearingDropsAll) {
  const std::string old_id = issue(1000);
  const std::string fresh = issue(1001);
  sweep_fill_grants(**state_.fill_grants.lock(), 1016);  // 1015 < 1016: gone; 1016 stays
  // Time 1000 lies within this grant's lifetime, so the refusal comes from the sweep and not from
  // an expiry check.
  EXPECT_EQ(grant_error(consume(old_id, 1000)), "grant_invalid_or_used");
  EXPECT_TRUE(consume(fresh, 1016));
  const std::string kept = issue(1001);
  clear_bridge_state(state_);
  EXPECT_EQ(grant_error(consume(kept, 1001)), "grant_invalid_or_used");
}

TEST_F(FillGrantTest, PoisonedPartIsUnavailable) {
  try {
    auto held = state_.fill_grants.lock();
    // Throwing while the guard is held unwinds through it, which leaves the part poisoned for
    // later locks.
    throw 0;
  } catch (int) {
  }
  // This id was never issued, yet the error is not the one for unknown ids: the failed lock is
  // reported first.
  EXPECT_EQ(grant_error(consume("x", 1000)), "bridge_state_unavailable");
}

}  // namespace
}  // namespace quillmar
