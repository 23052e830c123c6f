/*
 * Drives handle_browser_request with hand-built page requests and checks the status, payload or
 * error text that comes back. A fixture owns the vault state, the bridge state, a counting shell
 * and a fixed clock, and wires them into the services struct the handler reads. A test usually
 * opens a vault, sends a request, then inspects the answer along with what the call left behind in
 * the grant map and the session lock. Failure paths are reached by opening the vault with the app
 * lock up or by poisoning one of the locks. Poisoning comes after any vault setup, because the
 * helper that opens a vault needs a working session lock.
 */
#include "browser_integration/server/request_handling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/value.h"
#include "document/elements.h"
#include "page_request_support.h"
#include "password_generator/password_generator.h"
#include "storage/vault_state.h"

namespace quillmar {
namespace {

// A fixed clock lets expiry be compared exactly: a grant issued now must expire at 1'800'000'015.
constexpr std::int64_t kHandlingNow = 1'800'000'000;
constexpr std::string_view kHandlingExtension = "abcdefghijklmnopabcdefghijklmnop";

// Counts requests to show the window, the one effect the tests observe. Both clipboard calls fail,
// so a handler that came to depend on them would get an error instead of a quiet success, while
// emitted events are accepted and dropped.
class HandlingFakeShell : public BridgeShell {
 public:
  void show_main_window() override { ++shown; }
  Status write_clipboard_text(std::string_view) override { return fail("not used"); }
  Status emit_event(std::string_view, std::string_view) override { return {}; }
  Result<std::optional<std::string>> read_clipboard_text() override { return fail("not used"); }

  int shown = 0;
};

// The two optional texts default to empty, so most tests give only an id and the fields that
// decide matching.
Record handling_record(std::string id, RecordFields fields, std::string title = "",
                       std::string project_id = "") {
  Record record;
  record.id = std::move(id);
  record.title = std::move(title);
  record.project_id = std::move(project_id);
  record.fields = std::move(fields);
  return record;
}

// Leaves `lock` poisoned: its holder unwinds while holding it.
template <class G>
void handling_poison(G& lock) {
  // The throw has to happen while the guard is in scope, so that its destructor runs during
  // unwinding. The exception is swallowed here, and the test goes on with a lock whose later
  // lock() calls yield no guard.
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

// Gives each test a fresh vault, bridge and shell, since gtest constructs a new fixture object per
// test. No vault is open until open_vault runs, so the starting state is the locked one.
class RequestHandlingTest : public ::testing::Test {
 protected:
  RequestHandlingTest() {
    // The services keep plain pointers into this fixture. That works because the states are
    // members of the same object and the handler is called only while the fixture is alive.
    services_.vault = &vault_;
    services_.bridge = &bridge_;
    services_.host_version = "9.8.7";
    // Reads now_ at each call rather than copying it, so a test that changed now_ would move the
    // handler's clock as well.
    services_.now_seconds = [this] { return now_; };
    services_.shell = shell_;
  }

  // Replaces the whole unlocked vault, so a test can call it repeatedly to switch records or the
  // app lock. The assertion returns only from this helper: on a poisoned session it records a
  // failure and the test body continues with the old state.
  void open_vault(std::vector<Record> records, bool ui_locked = false) {
    auto guard = vault_.session.lock();
    ASSERT_TRUE(guard);
    **guard = UnlockedVault{};
    (**guard)->vault_path = "/tmp/handling.enc";
    (**guard)->data.records = std::move(records);
    (**guard)->ui_locked = ui_locked;
  }

  // An edit made the way the vault commands make one: the marker moves on.
  void edit_records(const std::function<void(std::vector<Record>&)>& edit) {
    // Needs an open vault, because the optional inside the guard is dereferenced without a check.
    // The edit and note_change happen under the same lock, so no listing can see changed records
    // with the old marker.
    auto guard = vault_.session.lock();
    ASSERT_TRUE(guard);
    edit((**guard)->data.records);
    (**guard)->note_change();
  }

  // A request from the page `address`, with its canonical address as sent.
  static BrowserRequest request(std::string_view kind, std::string_view address,
                                std::string payload = "null") {
    // The 12 is the tab id, which the grant test expects to find again in each issued grant.
    return bridge_test::page_request(kind, address, std::move(payload), kHandlingExtension, 12);
  }

  Result<BridgeAnswer> handle(const BrowserRequest& request) {
    return handle_browser_request(services_, request);
  }

  // Folds both outcomes into one string so that a table row can hold either. A success reads, for
  // example, "answered capture_dismissed", which cannot be mistaken for one of the expected error
  // codes.
  std::string error_of(const BrowserRequest& request) {
    auto answer = handle(request);
    return answer ? "answered " + answer->status : answer.error();
  }

  // Takes the lock itself, so it must not be called while the test holds a grants guard. A
  // poisoned map also counts as 0, so zero proves that nothing was issued only when the lock is
  // intact.
  std::size_t grant_count() {
    auto grants = bridge_.fill_grants.lock();
    return grants ? (*grants)->size() : 0;
  }

  // Shows that the handler let go of the session lock on its way out. The guard taken here is
  // released on return, and a poisoned session gives false.
  bool session_is_free() {
    auto guard = vault_.session.lock();
    return guard.has_value();
  }

  VaultState vault_;
  BrowserBridgeState bridge_;
  // Kept beside the copy in services_ so that tests can read the counter, and so the fake outlives
  // a reset of services_.shell.
  std::shared_ptr<HandlingFakeShell> shell_ = std::make_shared<HandlingFakeShell>();
  BridgeServices services_;
  std::int64_t now_ = kHandlingNow;
};

// ---------------------------------------------------------------------------
// "status" and "show_desktop": no page check, no payload, no bridge state.

TEST_F(RequestHandlingTest, StatusInEachVaultStateEvenWithAnAddressThatFailsThePageCheck) {
  // Not canonical: the page check refuses it.
  BrowserRequest status = request("status", "https://example.com/");
  // Overwrites only the canonical address; the uppercase host is what makes it fail the check.
  status.normalized_url = "https://Example.com/";
  status.payload = R"({"frameOrigin":"https://other.example"})";
  // The same request under a kind that does run the page check proves that the address is really
  // refused. Without this control, the status answers below would not show that the check was
  // skipped.
  BrowserRequest dismiss = status;
  dismiss.message_type = "dismiss_capture";
  EXPECT_EQ(error_of(dismiss), "url_not_normalized");

  const std::string host_payload = R"({"hostVersion":"9.8.7"})";
  // The assertion leaves only the lambda, so a failed state is reported with its context and the
  // remaining states still run.
  auto expect_status = [&](const char* expected, const char* context) {
    auto answer = handle(status);
    ASSERT_TRUE(answer) << context << ": " << answer.error();
    EXPECT_EQ(answer->status, expected) << context;
    EXPECT_EQ(json::to_text(answer->payload), host_payload) << context;
  };

  expect_status("vault_locked", "no vault");
  open_vault({}, /*ui_locked=*/true);
  expect_status("screen_locked", "app lock up");
  open_vault({});
  expect_status("vault_unlocked", "open");
  // The status lookup has to read the session, so this confirms that it does not keep the lock
  // afterwards.
  EXPECT_TRUE(session_is_free());
  // A poisoned session counts as locked, although a vault was open.
  handling_poison(vault_.session);
  expect_status("vault_locked", "poisoned session");
  // The bridge state plays no part.
  handling_poison(bridge_.fill_grants);
  expect_status("vault_locked", "poisoned grants");
  EXPECT_EQ(shell_->shown, 0);
}

TEST_F(RequestHandlingTest, ShowDesktopAsksTheShellAndAnswersWhatever) {
  BrowserRequest show = request("show_desktop", "https://example.com/");
  // A scheme the page check would refuse, so an answer here means the check was not run.
  show.normalized_url = "about:blank";
  auto answer = handle(show);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "desktop_shown");
  EXPECT_EQ(json::to_text(answer->payload), R"({"hostVersion":"9.8.7"})");
  EXPECT_EQ(shell_->shown, 1);

  // Without a shell to ask there is still the same answer.
  services_.shell.reset();
  // Only the status is checked this time: the fake is no longer connected, and its counter stays
  // at 1.
  answer = handle(show);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "desktop_shown");
}

// Every other kind runs the page check first; a kind without a handler fails
// only once the page passed, and the capture kinds reach their own handlers.
TEST_F(RequestHandlingTest, DispatchRows) {
  // An open vault with a matching record keeps a locked vault from being the cause of any refusal
  // below.
  open_vault({handling_record("r1", {{"url", "https://example.com/"}})});
  struct Row {
    const char* kind;
    const char* normalized_url;
    const char* error;
  };
  // Pairs of rows show the order of checks. With a good address, propose_save gets as far as its
  // own handler and fails on the null payload with password_missing; with "/x?q=1" it stops
  // earlier at url_not_normalized. Likewise "foo" is unknown only when its address passes.
  const Row rows[] = {
      {"propose_save", "https://example.com/", "password_missing"},
      {"propose_update", "https://example.com/", "password_missing"},
      {"confirm_capture", "https://example.com/", "capture_id_missing"},
      {"dismiss_capture", "https://example.com/", "answered capture_dismissed"},
      {"propose_save", "https://example.com/x?q=1", "url_not_normalized"},
      {"confirm_capture", "ftp://example.com/", "url_scheme_not_allowed"},
      {"dismiss_capture", "https://EXAMPLE.com/", "url_not_normalized"},
      {"foo", "https://example.com/", "message_type_unknown"},
      // Compared byte for byte.
      {"Status", "https://example.com/", "message_type_unknown"},
      {"status ", "https://example.com/", "message_type_unknown"},
      {"match_summaries", "https://example.com/x?q=1", "url_not_normalized"},
      {"match_summaries", "ftp://example.com/", "url_scheme_not_allowed"},
      {"generate_password", "not an address", "url_invalid"},
      {"request_fill", "https://EXAMPLE.com/", "url_not_normalized"},
      {"copy_field", "javascript:alert(1)", "url_scheme_not_allowed"},
      {"foo", "https://Example.com/", "url_not_normalized"},
  };
  for (const Row& row : rows) {
    // The request starts as a valid one and only normalized_url is replaced, so a row's error
    // comes from its kind or from that address.
    BrowserRequest r = request(row.kind, "https://example.com/");
    r.normalized_url = row.normalized_url;
    EXPECT_EQ(error_of(r), row.error) << row.kind << " " << row.normalized_url;
  }
  EXPECT_EQ(grant_count(), 0u);

  // The frame check of the page is part of it.
  BrowserRequest framed = request("match_summaries", "https://example.com/",
                                  R"({"frameOrigin":"https://evil.example"})");
  // A frame other than 0 whose payload names a different origin than the page. The address itself
  // is fine, so the refusal can only come from the frame check.
  framed.frame_id = 3;
  EXPECT_EQ(error_of(framed), "cross_origin_frame_blocked");
  EXPECT_EQ(grant_count(), 0u);
}

// ---------------------------------------------------------------------------
// "match_summaries"

TEST_F(RequestHandlingTest, SummaryIsWrittenWithItsKeysInByteOrder) {
  // The empty username makes the summary fall back to the email, and the page's path differs from
  // the record's without preventing an exact host match.
  open_vault({handling_record("rec-1",
                              {{"url", "https://shop.example/login"},
                               {"username", ""},
                               {"email", "me@shop.example"},
                               {"password", "hunter2"}},
                              "Shop", "proj-9")});
  auto answer = handle(request("match_summaries", "https://shop.example/cart"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "matches_found");
  ASSERT_EQ(answer->payload["records"].size(), 1u);
  const json::Value& summary = answer->payload["records"][0];
  const std::string grant = summary["grantId"].get<std::string>();
  const std::string username_grant = summary["usernameGrantId"].get<std::string>();
  const std::string password_grant = summary["passwordGrantId"].get<std::string>();
  // Grant ids differ from run to run, so they are read from the answer and spliced into the
  // expected text. Comparing the whole text then pins the key order and also catches any
  // additional key.
  const std::string expected =
      R"({"origin":"https://shop.example","records":[{"grantId":")" + grant +
      R"(","matchType":"exacthost","passwordGrantId":")" + password_grant +
      R"(","projectId":"proj-9","recordId":"rec-1","risk":"normal","title":"Shop",)"
      R"("username":"me@shop.example","usernameGrantId":")" +
      username_grant + R"("}],"warnings":[]})";
  EXPECT_EQ(json::to_text(answer->payload), expected);
  // No credential is listed.
  EXPECT_EQ(json::to_text(answer->payload).find("hunter2"), std::string::npos);
}

TEST_F(RequestHandlingTest, EachMatchGetsThreeDistinctGrantsInTheRequestsContext) {
  // The non-matching record sits between the two matches, so the grants must follow the record
  // they were made for and not its position in the vault.
  open_vault({
      handling_record("a", {{"url", "https://example.com/"}}),
      handling_record("skip", {{"url", "https://other.example/"}}),
      handling_record("b", {{"login_url", "https://example.com/login"}}),
  });
  auto answer = handle(request("match_summaries", "https://example.com/"));
  ASSERT_TRUE(answer) << answer.error();
  const json::Value& records = answer->payload["records"];
  ASSERT_EQ(records.size(), 2u);

  std::set<std::string> ids;
  // Locked only after the handler has returned, since issuing grants needs the same lock. The
  // guard is then held for the whole loop because the iterators point into the map.
  auto grants = bridge_.fill_grants.lock();
  ASSERT_TRUE(grants);
  for (const json::Value& summary : records) {
    for (const char* key : {"grantId", "usernameGrantId", "passwordGrantId"}) {
      const std::string id = summary[key].get<std::string>();
      EXPECT_EQ(id.size(), 32u);
      ids.insert(id);
      const auto found = (*grants)->find(id);
      ASSERT_NE(found, (*grants)->end()) << key;
      const FillGrant& grant = found->second;
      EXPECT_EQ(grant.record_id, summary["recordId"].get<std::string>());
      EXPECT_EQ(grant.extension_id, kHandlingExtension);
      EXPECT_EQ(grant.origin, "https://example.com");
      EXPECT_EQ(grant.risk, summary["risk"].get<std::string>());
      EXPECT_EQ(grant.tab_id, 12);
      EXPECT_EQ(grant.frame_id, 0);
      EXPECT_EQ(grant.expires_at, kHandlingNow + 15);
    }
  }
  // Two matches with three grants each make six distinct ids; the equal map size below shows that
  // no grant was stored without being listed.
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ((*grants)->size(), 6u);
}

// Risk and match type of one record through the listing, and the page's
// warnings in their fixed order.
TEST_F(RequestHandlingTest, RiskMatchTypeAndWarningRows) {
  struct Row {
    RecordFields fields;
    const char* page;
    const char* match_type;  // nullptr: no match
    const char* risk;
    const char* warnings;
  };
  const Row rows[] = {
      {{{"url", "https://example.com/"}}, "https://example.com/a", "exacthost", "normal", "[]"},
      {{{"url", "http://example.com/"}}, "https://example.com/", "exacthost", "confirm", "[]"},
      {{{"url", "https://example.com:8443/"}},
       "https://example.com/",
       "exacthost",
       "confirm",
       "[]"},
      {{{"url", "https://example.com/"}},
       "http://example.com/",
       "exacthost",
       "high",
       R"(["insecure_http"])"},
      {{{"url", "https://10.0.0.1:8443/"}},
       "https://10.0.0.1:8443/",
       "exacthost",
       "high",
       R"(["ip_address_login","non_default_port"])"},
      {{{"url", "https://bücher.example/"}},
       "https://xn--bcher-kva.example/",
       "exacthost",
       "high",
       R"(["idn_or_punycode"])"},
      {{{"url", "http://bücher.example:8080/"}},
       "http://bücher.example:8080/",
       "exacthost",
       "high",
       R"(["insecure_http","idn_or_punycode","non_default_port"])"},
      {{{"url", "https://login.example.co.uk/"}, {"browser_match_mode", "base_domain"}},
       "https://www.example.co.uk/",
       "basedomain",
       "confirm",
       "[]"},
      {{{"url", "https://example.com/"}, {"browser_match_mode", "exact_origin"}},
       "https://example.com/x",
       "exactorigin",
       "normal",
       "[]"},
      {{{"url", "https://example.com/a"}, {"browser_match_mode", "exact_url"}},
       "https://example.com/a",
       "exacturl",
       "normal",
       "[]"},
      {{{"url", "https://example.com/"},
        {"browser_match_mode", "equivalent_domain"},
        {"browser_equivalent_domains", "example.net"}},
       "https://example.net/",
       "equivalentdomain",
       "confirm",
       "[]"},
      {{{"url", "https://example.com/"},
        {"browser_match_mode", "equivalent_domain"},
        {"browser_equivalent_domains", "example.net"}},
       "http://example.net/",
       "equivalentdomain",
       "high",
       R"(["insecure_http"])"},
      {{{"url", "https://example.com/"}, {"browser_match_mode", "never_match"}},
       "https://example.com/",
       nullptr,
       nullptr,
       "[]"},
      // No match still reports the page's warnings.
      {{{"url", "https://example.com/"}},
       "http://127.0.0.1:8080/",
       nullptr,
       nullptr,
       R"(["insecure_http","ip_address_login","non_default_port"])"},
  };
  for (const Row& row : rows) {
    open_vault({handling_record("r", row.fields)});
    auto answer = handle(request("match_summaries", row.page));
    ASSERT_TRUE(answer) << row.page << ": " << answer.error();
    EXPECT_EQ(json::to_text(answer->payload["warnings"]), row.warnings) << row.page;
    // The result of normalize_origin is dereferenced unchecked, so each page in the table must be
    // a valid address.
    EXPECT_EQ(answer->payload["origin"], normalize_origin(row.page)->origin) << row.page;
    const json::Value& records = answer->payload["records"];
    // Rows without a match have null expectations, so they must leave the loop before records[0]
    // and the expected texts are used.
    if (row.match_type == nullptr) {
      EXPECT_EQ(answer->status, "no_matches") << row.page;
      EXPECT_EQ(json::to_text(records), "[]") << row.page;
      continue;
    }
    EXPECT_EQ(answer->status, "matches_found") << row.page;
    ASSERT_EQ(records.size(), 1u) << row.page;
    EXPECT_EQ(records[0]["matchType"], row.match_type) << row.page;
    EXPECT_EQ(records[0]["risk"], row.risk) << row.page;
  }
}

// The form's target: only a text that is not blank counts; one that does not
// normalise ends the request, after the grants were issued.
TEST_F(RequestHandlingTest, ActionOriginRows) {
  open_vault({handling_record("r", {{"url", "https://shop.example/"}})});
  struct Row {
    const char* payload;
    const char* outcome;  // "warn", "none" or the error
  };
  const Row rows[] = {
      {"null", "none"},
      {"{}", "none"},
      {R"(["https://other.example/"])", "none"},
      {R"({"actionOrigin":null})", "none"},
      {R"({"actionOrigin":5})", "none"},
      {R"({"actionOrigin":{"origin":"https://other.example"}})", "none"},
      {R"({"actionOrigin":""})", "none"},
      {R"({"actionOrigin":"   "})", "none"},
      {R"({"actionOrigin":"\t\u3000\n"})", "none"},
      {R"({"actionOrigin":"https://shop.example/checkout"})", "none"},
      {R"({"actionOrigin":"https://SHOP.example:443"})", "none"},
      {R"({"actionOrigin":"https://other.example/"})", "warn"},
      {R"({"actionOrigin":"http://shop.example/"})", "warn"},
      {R"({"actionOrigin":"https://shop.example:8443/"})", "warn"},
      {R"({"actionOrigin":"  https://other.example/  "})", "warn"},
      {R"({"actionOrigin":"about:blank"})", "url_scheme_not_allowed"},
      {R"({"actionOrigin":"shop.example"})", "url_invalid"},
      {R"({"actionOrigin":"https://shop.example/\n"})", "url_invalid"},
  };
  for (const Row& row : rows) {
    {
      // Grants pile up across rows, so the map is emptied to make the later count of 3 mean one
      // record's grants from this request alone. The inner scope frees the lock before the handler
      // needs it.
      auto grants = bridge_.fill_grants.lock();
      (*grants)->clear();
    }
    auto answer = handle(request("match_summaries", "https://shop.example/", row.payload));
    const std::string outcome = row.outcome;
    if (outcome == "warn" || outcome == "none") {
      ASSERT_TRUE(answer) << row.payload << ": " << answer.error();
      EXPECT_EQ(json::to_text(answer->payload["warnings"]),
                outcome == "warn" ? R"(["cross_origin_form_action"])" : "[]")
          << row.payload;
    } else {
      ASSERT_FALSE(answer) << row.payload;
      EXPECT_EQ(answer.error(), outcome) << row.payload;
      // The grants issued before the failure stay until they expire.
      EXPECT_EQ(grant_count(), 3u) << row.payload;
      // The error leaves the handler midway through, so this checks that the early return also
      // releases the session.
      EXPECT_TRUE(session_is_free()) << row.payload;
    }
  }
}

// The warning comes last, after the page's own ones.
TEST_F(RequestHandlingTest, FormActionWarningFollowsThePageWarnings) {
  // No records are needed: the warnings describe the page and its form, and are reported with
  // "no_matches" too.
  open_vault({});
  // The host is the same on both sides; the different scheme and port are enough to make the form
  // target cross-origin.
  auto answer = handle(request("match_summaries", "http://shop.example:8080/",
                               R"({"actionOrigin":"https://shop.example/"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "no_matches");
  EXPECT_EQ(json::to_text(answer->payload["warnings"]),
            R"(["insecure_http","non_default_port","cross_origin_form_action"])");
}

// The listing does not look at the fill's confirmation flag.
TEST_F(RequestHandlingTest, ListingIgnoresTheConfirmationFlag) {
  open_vault({handling_record("r", {{"url", "https://example.com/"}})});
  // The https record on an http page is "high" throughout. Neither a confirmation nor a wrongly
  // typed one hides the record or lowers its risk.
  for (const char* payload : {"null", R"({"riskConfirmed":true})", R"({"riskConfirmed":false})",
                              R"({"riskConfirmed":"true"})"}) {
    auto answer = handle(request("match_summaries", "http://example.com/", payload));
    ASSERT_TRUE(answer) << payload << ": " << answer.error();
    ASSERT_EQ(answer->payload["records"].size(), 1u) << payload;
    EXPECT_EQ(answer->payload["records"][0]["risk"], "high") << payload;
  }
}

TEST_F(RequestHandlingTest, RefusedWithoutAVisibleVaultAndNoGrantIssued) {
  const BrowserRequest list = request("match_summaries", "https://example.com/");
  // A vault that was never opened and a poisoned session give the same text, whereas the app lock
  // has its own. The two must stay distinct because the vault is still open in the app lock case.
  EXPECT_EQ(error_of(list), "保险箱未解锁");

  open_vault({handling_record("r", {{"url", "https://example.com/"}})}, /*ui_locked=*/true);
  EXPECT_EQ(error_of(list), "应用界面已锁定");

  open_vault({handling_record("r", {{"url", "https://example.com/"}})});
  // Comes last because open_vault could not set up another state after this.
  handling_poison(vault_.session);
  EXPECT_EQ(error_of(list), "保险箱未解锁");
  EXPECT_EQ(grant_count(), 0u);
}

TEST_F(RequestHandlingTest, PoisonedGrantsPartRefusesAndReleasesTheSession) {
  open_vault({handling_record("r", {{"url", "https://example.com/"}})});
  // The vault is open and the record matches, so the listing gets past the vault check and fails
  // on the grant map. The session check below covers the release of the lock on that path.
  handling_poison(bridge_.fill_grants);
  EXPECT_EQ(error_of(request("match_summaries", "https://example.com/")),
            "bridge_state_unavailable");
  EXPECT_TRUE(session_is_free());
}

// The kept index only saves work: with its part poisoned the records are
// matched one by one, with the same answer.
TEST_F(RequestHandlingTest, PoisonedIndexPartStillLists) {
  open_vault({
      handling_record("a", {{"url", "https://example.com/"}}),
      handling_record("b", {{"url", "https://other.example/"}}),
      handling_record(
          "c", {{"host", "https://www.example.com/"}, {"browser_match_mode", "base_domain"}}),
  });
  handling_poison(bridge_.site_index);
  auto answer = handle(request("match_summaries", "https://example.com/"));
  ASSERT_TRUE(answer) << answer.error();
  const json::Value& records = answer->payload["records"];
  // "a" matches by host and "c" through its base domain, so the path without the index must still
  // apply each record's match mode and keep the stored order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["recordId"], "a");
  EXPECT_EQ(records[1]["recordId"], "c");
  EXPECT_EQ(records[1]["matchType"], "basedomain");
  EXPECT_TRUE(session_is_free());
}

TEST_F(RequestHandlingTest, ManyRecordsAreListedInStoredOrder) {
  std::vector<Record> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    // Ids count down, from rec-299 for i = 0 to rec-0, so a listing sorted by id would not pass as
    // one in stored order.
    const std::string id = "rec-" + std::to_string(299 - i);
    // The kinds alternate so that matches and misses are interleaved: 75 exact hosts and 75 base
    // domain matches are expected, while the other domain and the address without a scheme must
    // not appear.
    switch (i % 4) {
      case 0:
        records.push_back(
            handling_record(id, {{"url", "https://example.com/p" + std::to_string(i)}}));
        expected.push_back(id);
        break;
      case 1:
        records.push_back(handling_record(
            id, {{"website", "https://a.example.com/"}, {"browser_match_mode", "base_domain"}}));
        expected.push_back(id);
        break;
      case 2:
        records.push_back(handling_record(id, {{"url", "https://example.org/"}}));
        break;
      default:
        records.push_back(handling_record(id, {{"url", "example.com"}}));
        break;
    }
  }
  open_vault(std::move(records));
  // Uses EXPECT because gtest's ASSERT macros cannot return from a lambda that yields a value. The
  // check of the answer then keeps a failure from being dereferenced.
  auto listed = [&] {
    std::vector<std::string> ids;
    auto answer = handle(request("match_summaries", "https://example.com/"));
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      for (const json::Value& summary : answer->payload["records"]) {
        ids.push_back(summary["recordId"].get<std::string>());
      }
    }
    return ids;
  };
  EXPECT_EQ(listed(), expected);
  // 150 matches give 450 grants. It has to be counted here, since each further listing adds more.
  EXPECT_EQ(grant_count(), expected.size() * 3);

  // Edits show in the next listing: a record that stops matching (the
  // count unchanged), then a new one in front.
  edit_records(
      [](std::vector<Record>& stored) { stored[0].fields["url"] = "https://example.org/"; });
  // Record 0 is of the exact host kind, so it is also the head of the expected list, and dropping
  // that entry mirrors the edit.
  expected.erase(expected.begin());
  EXPECT_EQ(listed(), expected);
  // Inserting in front shifts every stored position by one, so positions remembered from the
  // previous listing would now point at the wrong records.
  edit_records([](std::vector<Record>& stored) {
    stored.insert(stored.begin(), handling_record("new", {{"url", "https://example.com/"}}));
  });
  expected.insert(expected.begin(), "new");
  EXPECT_EQ(listed(), expected);
}

// Expired grants go at the start of a listing; one whose expiry is this very
// second stays.
TEST_F(RequestHandlingTest, ListingSweepsExpiredGrants) {
  open_vault({});
  {
    // The scope ends before the request, because the handler has to lock the same map to sweep it.
    auto grants = bridge_.fill_grants.lock();
    ASSERT_TRUE(grants);
    (**grants)["old"] = FillGrant{.record_id = "r", .expires_at = kHandlingNow - 1};
    (**grants)["edge"] = FillGrant{.record_id = "r", .expires_at = kHandlingNow};
  }
  // The empty vault issues no grants of its own, so only the sweep can change the map. With the
  // clock at kHandlingNow, "old" is one second past its expiry and goes, while "edge" is not yet
  // past it.
  ASSERT_TRUE(handle(request("match_summaries", "https://example.com/")));
  auto grants = bridge_.fill_grants.lock();
  ASSERT_TRUE(grants);
  EXPECT_FALSE((*grants)->contains("old"));
  EXPECT_TRUE((*grants)->contains("edge"));
}

// ---------------------------------------------------------------------------
// "generate_password"

std::string handling_config_text(std::uint64_t length, std::string_view extra = "") {
  // `extra` is placed inside the object just before its closing brace, so it must bring its own
  // leading comma. Written as text rather than through a JSON object, it can also produce a
  // repeated key.
  return R"({"length":)" + std::to_string(length) +
         R"(,"uppercase":true,"lowercase":true,"digits":true,"symbols":false,)"
         R"("excludeAmbiguous":false,"useCustomSymbols":false,"customSymbols":"",)"
         R"("minUppercase":1,"minLowercase":1,"minDigits":1,"minSymbols":0,)"
         R"("preventRepeated":false,"preventSequential":false)" +
         std::string(extra) + "}";
}

TEST_F(RequestHandlingTest, GeneratorConfigRows) {
  // The generator's own refusal of a too short length, passed on unchanged.
  PasswordGeneratorConfig short_config;
  // The expected text is taken from the generator itself, so the row for length 4 keeps holding if
  // the wording changes.
  short_config.length = 4;
  short_config.lowercase = true;
  const auto refusal = generate_password(short_config);
  ASSERT_FALSE(refusal);

  struct Row {
    std::string payload;
    std::string outcome;  // "ok" or the failure text
  };
  const std::string valid = handling_config_text(20);
  // An absent "config" key counts as missing; a present one with the wrong shape, even null, is
  // invalid. The substr row cuts off the last key, and its two braces close the config and the
  // payload. Unknown keys are ignored. The array form takes exactly 14 values in field order, so
  // 13 and 15 are both refused.
  const Row rows[] = {
      {"null", "generator_config_missing"},
      {"{}", "generator_config_missing"},
      {"[]", "generator_config_missing"},
      {R"("config")", "generator_config_missing"},
      {R"({"Config":)" + valid + "}", "generator_config_missing"},
      {R"({"config":null})", "generator_config_invalid"},
      {R"({"config":"length=20"})", "generator_config_invalid"},
      {R"({"config":{}})", "generator_config_invalid"},
      {R"({"config":)" + valid.substr(0, valid.rfind(",\"preventSequential\"")) + "}}",
       "generator_config_invalid"},
      {R"({"config":)" + handling_config_text(20, R"(,"extra":[1,{"a":2}])") + "}", "ok"},
      {R"({"config":{"length":"20"}})", "generator_config_invalid"},
      {R"({"config":)" + valid + R"(,"frameOrigin":"https://example.com"})", "ok"},
      {R"({"config":[20,true,true,true,false,false,false,"",1,1,1,0,false,false]})", "ok"},
      {R"({"config":[20,true,true,true,false,false,false,"",1,1,1,0,false]})",
       "generator_config_invalid"},
      {R"({"config":[20,true,true,true,false,false,false,"",1,1,1,0,false,false,1]})",
       "generator_config_invalid"},
      {R"({"config":)" + handling_config_text(4) + "}", refusal.error()},
  };
  for (const Row& row : rows) {
    auto answer = handle(request("generate_password", "https://example.com/", row.payload));
    if (row.outcome == "ok") {
      ASSERT_TRUE(answer) << row.payload << ": " << answer.error();
      EXPECT_EQ(answer->status, "password_generated");
      // The accepted rows all ask for 20 characters, in object or array form, so the size shows
      // that the config was really read.
      EXPECT_EQ(answer->payload["value"].get<std::string>().size(), 20u) << row.payload;
    } else {
      ASSERT_FALSE(answer) << row.payload;
      EXPECT_EQ(answer.error(), row.outcome) << row.payload;
    }
  }
}

// A config read by the strict reader: a key given twice is an error.
TEST_F(RequestHandlingTest, GeneratorConfigRefusesARepeatedKey) {
  // Starts from the config that is accepted on its own, so the second "length" is the only
  // possible cause of the refusal.
  const std::string payload = R"({"config":)" + handling_config_text(20, R"(,"length":24)") + "}";
  EXPECT_EQ(error_of(request("generate_password", "https://example.com/", payload)),
            "generator_config_invalid");
}

TEST_F(RequestHandlingTest, GeneratedPasswordAnswer) {
  // Neither the vault nor the bridge state is needed.
  handling_poison(bridge_.fill_grants);
  const std::string payload = R"({"config":)" + handling_config_text(32) + "}";
  auto first = handle(request("generate_password", "https://example.com/", payload));
  auto second = handle(request("generate_password", "https://example.com/", payload));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->status, "password_generated");
  const json::Value& answer = first->payload;
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Comparing the full key list rejects an additional key as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"entropyBits", "persisted", "strength", "value"}));
  EXPECT_TRUE(answer["entropyBits"].is_number());
  // 32 characters drawn from 62 letters and digits carry about 32 × 5.95 = 190 bits, so the bound
  // leaves wide room for how the estimate is made.
  EXPECT_GT(answer["entropyBits"].get<double>(), 100.0);
  EXPECT_EQ(answer["persisted"], false);
  EXPECT_EQ(answer["strength"], "very_strong");
  EXPECT_EQ(answer["value"].get<std::string>().size(), 32u);
  // The same config was sent twice, so differing values show a fresh draw per request; a chance
  // collision at this length is negligible.
  EXPECT_NE(answer["value"], second->payload["value"]);
}

}  // namespace
}  // namespace quillmar
