// The breach checks and the exposure settings through the dispatcher, with
// loopback stand-ins of the range service and the breach API: paging,
// request errors, merges, progress events, cancellation, staleness, rate
// limits, the account check's two services and the saved settings.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "http_stand_in.h"
#include "password_health/breach/range_provider.h"
#include "password_health/breach_endpoints.h"
#include "password_health/breach_scan.h"
#include "password_health/exposure/account_provider.h"
#include "password_health/scan_flow.h"
#include "shell_fixture.h"
#include "storage/save.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

using test_support::HttpStandIn;

// Runs the password and account breach checks and the exposure settings command through the
// dispatcher, with two loopback servers in place of the public services. Each test sets what the
// servers list (counts_, exposed_) or replaces their answers, invokes a command, then compares the
// exact JSON answer, the open vault, the vault on disk and the servers' request journals. Pauses
// are summed in slept_ instead of waited for, and hooks on requests, sleeps and the store step let
// a test cancel or edit at an exact moment. These hooks are global or run on other threads, so
// TearDown removes the global ones.
constexpr std::string_view kBreached = "password";  // listed 9,545,824 times
constexpr std::string_view kPadding = "00000000000000000000000000000000000";

// One line of the range service's text format, ended by CR and LF: suffix "ABC" with count 7 gives
// "ABC:7".
std::string range_line(std::string_view suffix, std::uint64_t count) {
  return std::string(suffix) + ":" + std::to_string(count) + "\r\n";
}

// The first name opens with a quote and later ones with a comma and a quote, so {"A","B"} becomes
// "A","B" and an empty list leaves the brackets empty. Names are not escaped.
std::string entry_json(std::string_view suffix, const std::vector<std::string>& names) {
  std::string out = R"({"hashSuffix":")" + std::string(suffix) + R"(","websites":[)";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\"";
  return out + "]}";
}

// The domain has a capital D on purpose of comparison: the stored match is expected as
// "d.example", which shows that the command lowers it.
std::string description_json(std::string_view name) {
  return R"({"Name":")" + std::string(name) +
         R"(","Title":"T","Domain":"D.example","BreachDate":"2020-01-02","AddedDate":"2020-02-03",)"
         R"("DataClasses":["Passwords"],"IsVerified":true,"IsFabricated":false,)"
         R"("IsSpamList":false,"IsMalware":false,"IsStealerLog":false})";
}

// Fixture with an open vault of three logins. It prepares the vault in slot_, then hands it to the
// application's session. From then on the tests reach it through open() and read what was saved
// through on_disk().
class BreachDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(range_.started());
    ASSERT_TRUE(accounts_.started());
    set_breach_endpoint_override_for_testing(BreachEndpoint::kPasswordRange,
                                             range_.base_url() + "/range");
    set_breach_endpoint_override_for_testing(BreachEndpoint::kExposureService,
                                             accounts_.base_url() + "/api/v1/exposure");
    set_breach_endpoint_override_for_testing(BreachEndpoint::kBreachApi,
                                             accounts_.base_url() + "/api/v3");
    // Replaces the real wait. The time is added up, so a test can check the pauses exactly without
    // losing the time. on_sleep_ runs with sleep_mutex_ held, so it must not cause another sleep
    // itself.
    set_breach_sleeper_for_testing([this](std::chrono::nanoseconds slice) {
      std::lock_guard lock(sleep_mutex_);
      slept_ += slice;
      if (on_sleep_) on_sleep_();
    });
    range_.respond_with([this](const HttpStandIn::Recorded& request, std::size_t index) {
      return range_answer(request, index);
    });
    accounts_.respond_with([this](const HttpStandIn::Recorded& request, std::size_t) {
      return account_answer(request);
    });

    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    // add_login files its records under this template id, so it has to be known before the first
    // login is added.
    for (const auto& t : data().templates) {
      if (t.type == "website") website_ = t.id;
    }
    // The password check sees three fields, the account check only two, because the user name of
    // r3 is not an address. r3 also holds the one password that counts_ lists at the start.
    add_login("r1", "Unlisted#Pass1", "alice@example.com");
    add_login("r2", "Unlisted#Pass2", "bob@example.com");
    add_login("r3", std::string(kBreached), "not an address");
    // The vault takes the application's save steps before it moves into the session. After the
    // move slot_ no longer holds it, and opened_ tells add_login to use the session instead.
    slot_->save_steps = app_->vault.save_steps;
    **app_->vault.session.lock() = std::move(slot_);
    opened_ = true;
  }
  // The sleeper and the store hooks capture this fixture, so they must be gone before it is
  // destroyed. A test may therefore leave its last store hook set.
  void TearDown() override {
    set_health_store_hook({});
    set_breach_sleeper_for_testing({});
    clear_breach_endpoint_overrides_for_testing();
    app_.reset();
    VaultCommandTest::TearDown();
  }

  // Adds to whichever place holds the vault at the moment. The record is only in memory until
  // something saves the vault, such as a scan storing its results.
  void add_login(std::string id, std::string password, std::string user) {
    VaultData& into = opened_ ? open().data : data();
    Record r;
    r.id = std::move(id);
    r.category_id = into.categories.front().id;
    r.template_id = website_;
    r.title = "Site " + r.id;
    r.fields = {{"url", "https://" + r.id + ".example"},
                {"username", std::move(user)},
                {"password", std::move(password)}};
    into.records.push_back(std::move(r));
  }

  // The range service: every stored password under the prefix with its
  // count, and padding entries of count 0.
  HttpStandIn::Answer range_answer(const HttpStandIn::Recorded& request, std::size_t index) {
    // The observer comes before the override, so a test can notice or cancel on a request whose
    // answer is replaced or held back.
    if (on_request_) on_request_(request);
    if (range_override_) return range_override_(request, index);
    return listed_range(request);
  }
  // Kept apart from range_answer so that an override can fail one prefix and pass the other
  // requests on to the normal listing.
  HttpStandIn::Answer listed_range(const HttpStandIn::Recorded& request) {
    // The text after the last slash: "/range/5BAA6" gives "5BAA6".
    const std::string prefix = request.target.substr(request.target.rfind('/') + 1);
    std::string body = range_line(kPadding, 0);
    for (const auto& [secret, count] : counts_) {
      RangeHashParts parts = hash_parts(secret);
      // The service returns all suffixes under a prefix, and the client has to pick its own.
      // Entries with count 0, before and after the real ones, must not be taken for a breach.
      if (parts.prefix == prefix) body += range_line(parts.suffix, count);
    }
    body += range_line("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0);
    return {.status = 200, .body = body, .content_type = "text/plain"};
  }

  // The breach API: the range array and PascalCase descriptions.
  HttpStandIn::Answer account_answer(const HttpStandIn::Recorded& request) {
    if (on_request_) on_request_(request);
    if (account_override_) return account_override_(request);
    const std::string& target = request.target;
    // "/breach/" has eight characters, so "/api/v1/exposure/breach/Alpha" gives "Alpha". A range
    // request has "/breachedaccount/" in its path and does not match.
    if (auto at = target.find("/breach/"); at != std::string::npos) {
      const std::string name = target.substr(at + 8);
      auto filed = filed_names_.find(name);
      return {.body = description_json(filed == filed_names_.end() ? name : filed->second)};
    }
    const std::string prefix = target.substr(target.rfind('/') + 1);
    // The padding entry comes first, so the array is never empty and each real entry can simply
    // start with a comma.
    std::string body = "[" + entry_json(std::string(34, '0'), {"Padding"});
    for (const auto& [address, names] : exposed_) {
      AccountHashParts parts = email_hash_parts(address);
      if (parts.prefix == prefix) body += "," + entry_json(parts.suffix, names);
    }
    return {.body = body + "]"};
  }

  // The guard is a temporary and is released before the caller uses the reference. Use it only
  // while no command is running, and not after the session has been reset.
  UnlockedVault& open() { return *(**app_->vault.session.lock()); }
  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  // The request is pasted in as raw JSON, which lets a test send an object, an array or a
  // malformed value.
  InvokeAnswer scan(std::string request) {
    return invoke("run_password_breach_scan", R"({"request":)" + request + "}");
  }
  InvokeAnswer account_scan(std::string request) {
    return invoke("run_account_breach_scan", R"({"request":)" + request + "}");
  }
  // Adds the quotes of a JSON string but escapes nothing, so the expected text must not contain
  // quotes or backslashes.
  static InvokeAnswer rejected(std::string text) { return {false, "\"" + text + "\""}; }
  // Builds the exact text, field order included. answer(3, 1, 1, 0, 0) means one of three fields
  // processed with the next page at offset 1; an empty next becomes null, the sign of the last
  // page.
  static InvokeAnswer answer(std::uint64_t total, std::uint64_t processed,
                             std::optional<std::uint64_t> next, std::uint64_t breached,
                             std::uint64_t failed) {
    return {true, R"({"checkedAt":")" + std::string(kCommandNow) + R"(","totalFields":)" +
                      std::to_string(total) + R"(,"processedFields":)" + std::to_string(processed) +
                      R"(,"nextOffset":)" + (next ? std::to_string(*next) : "null") +
                      R"(,"breachedFields":)" + std::to_string(breached) + R"(,"failedFields":)" +
                      std::to_string(failed) + "}"};
  }
  // The password check's answer also says what its scope left out.
  static InvokeAnswer password_answer(std::uint64_t total, std::uint64_t processed,
                                      std::optional<std::uint64_t> next, std::uint64_t breached,
                                      std::uint64_t failed, std::uint64_t skipped = 0,
                                      std::string_view last_checked_at = "") {
    InvokeAnswer plain = answer(total, processed, next, breached, failed);
    // Drops the closing brace so that the two extra fields can follow, then closes the object
    // again.
    plain.json.pop_back();
    plain.json += R"(,"skippedFields":)" + std::to_string(skipped) + R"(,"lastCheckedAt":")" +
                  std::string(last_checked_at) + "\"}";
    return plain;
  }
  // Lists the results in stored order, which the merge test relies on. Status and error are joined
  // without a separator, so "unknown" with "rate_limited" reads "unknownrate_limited".
  std::vector<std::string> stored_fields() {
    std::vector<std::string> out;
    for (const auto& r : open().data.password_health.breach_results) {
      out.push_back(r.record_id + "/" + r.field_key + "=" + r.status + r.error);
    }
    return out;
  }
  // One page of a series as the page asks it, and the whole series: 100
  // fields a page, each later page from the previous `nextOffset`, carrying
  // the first page's `checkedAt`.
  struct Series {
    std::vector<json::Value> pages;
    std::vector<std::string> last_scan_after_page;  // last_breach_scan_at stored after each
    std::uint64_t processed = 0;
  };
  // Asks page after page until nextOffset is null: 250 fields give the offsets 0, 100 and 200. An
  // unresolved or unreadable page is reported and ends the series early, so callers check the
  // number of pages.
  Series page_series(std::string_view scope) {
    Series series;
    std::uint64_t offset = 0;
    std::string started;
    // Keeps a nextOffset that never becomes null from looping forever; 20 pages of 100 cover 2000
    // fields, far more than the tests use.
    for (int guard = 0; guard < 20; ++guard) {
      const std::string request = R"({"offset":)" + std::to_string(offset) +
                                  R"(,"limit":100,"scope":")" + std::string(scope) +
                                  R"(","recordId":"","staleDays":30,"seriesStartedAt":")" +
                                  started + R"("})";
      auto page = scan(request);
      EXPECT_TRUE(page.resolved) << page.json;
      if (!page.resolved) break;
      auto value = json::parse(page.json);
      EXPECT_TRUE(value) << page.json;
      if (!value) break;
      series.pages.push_back(*value);
      // Read from disk after each page, so that a test can see an end time that was saved too
      // early.
      series.last_scan_after_page.push_back(on_disk().password_health.last_breach_scan_at);
      series.processed += (*value)["processedFields"].get<std::uint64_t>();
      // Only the first page sets it. The later pages send the same start time, which marks them as
      // part of one series.
      if (started.empty()) started = (*value)["checkedAt"].get<std::string>();
      if ((*value)["nextOffset"].is_null()) break;
      offset = (*value)["nextOffset"].get<std::uint64_t>();
    }
    return series;
  }
  // Logins s000… beside r1 to r3, with passwords of their own; one of them
  // ("s150") breached.
  void add_many_logins(int count) {
    // The breached login exists only if count is above 150, since the ids start at s000. A count
    // of 247 ends at s246.
    for (int i = 0; i < count; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "s%03d", i);
      add_login(id, i == 150 ? "Breached#" + std::string(id) : "Unlisted#" + std::string(id),
                std::string(id) + "@example.com");
    }
    counts_["Breached#s150"] = 42;
  }
  // Every password field of the vault once in the stored results, and how
  // many carry each status.
  std::map<std::string, int> stored_statuses() {
    // Reads the saved vault, not the open one. A field stored twice fails here at once, so callers
    // only need to compare the totals per status.
    std::map<std::string, int> statuses;
    std::map<std::string, int> per_field;
    for (const auto& r : on_disk().password_health.breach_results) {
      ++statuses[r.status + r.error];
      ++per_field[r.record_id + "/" + r.field_key];
    }
    for (const auto& [field, n] : per_field) EXPECT_EQ(n, 1) << field;
    return statuses;
  }

  // Sets all three values, so a call with the defaults also empties a key that an earlier call
  // stored. The change is made in the open vault without a save.
  void enable_account_check(std::string provider = "quillmar_proxy", std::string key = "") {
    auto& settings = open().data.password_health.account_breach;
    settings.enabled = true;
    settings.provider = std::move(provider);
    settings.hibp_api_key = SecretString(key);
  }

  HttpStandIn range_;
  HttpStandIn accounts_;
  std::map<std::string, std::uint64_t> counts_{{std::string(kBreached), 9545824}};
  std::map<std::string, std::vector<std::string>> exposed_;
  std::map<std::string, std::string> filed_names_;  // name asked -> name answered
  // While empty, the normal listing answers. Assigning {} brings that listing back in the middle
  // of a test.
  std::function<HttpStandIn::Answer(const HttpStandIn::Recorded&, std::size_t)> range_override_;
  std::function<HttpStandIn::Answer(const HttpStandIn::Recorded&)> account_override_;
  // Called first for every request of either service.
  std::function<void(const HttpStandIn::Recorded&)> on_request_;
  // The scan may sleep on another thread than the test's, so the sleeper takes this lock. The
  // tests read slept_ only after the command has returned.
  std::mutex sleep_mutex_;
  std::chrono::nanoseconds slept_{0};
  std::function<void()> on_sleep_;
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  std::string website_;
  // False while SetUp still fills slot_, true once the vault is in the session.
  bool opened_ = false;
};

TEST_F(BreachDispatch, Paging) {
  // A limit of 0 counts as 1, so one field is processed and the next page starts at 1. The limit
  // of 1000 below then takes the two that remain.
  EXPECT_EQ(scan(R"({"offset":0,"limit":0})"), password_answer(3, 1, 1, 0, 0));
  EXPECT_EQ(on_disk().password_health.breach_results.size(), 1u);
  EXPECT_EQ(on_disk().password_health.last_breach_scan_at, "") << "not the last page";
  EXPECT_EQ(scan(R"({"offset":1,"limit":1000})"), password_answer(3, 2, std::nullopt, 1, 0));
  EXPECT_EQ(on_disk().password_health.last_breach_scan_at, kCommandNow);
  EXPECT_EQ(stored_fields(),
            (std::vector<std::string>{"r1/password=not_found", "r2/password=not_found",
                                      "r3/password=breached"}));
  const BreachCheckCache& breached = open().data.password_health.breach_results.back();
  EXPECT_EQ(breached.breached, true);
  EXPECT_EQ(breached.breach_count, 9545824u);
  EXPECT_EQ(breached.provider, "pwned_passwords");
  EXPECT_EQ(breached.provider_version, "pwned-passwords-range-v1");
  EXPECT_EQ(breached.checked_at, kCommandNow);

  // Emptied so that the check below can tell that an empty page wrote the time again. Offset 3 is
  // just past the last field and 99 far beyond it; both give an empty last page.
  open().data.password_health.last_breach_scan_at = "";
  EXPECT_EQ(scan(R"({"offset":3,"limit":5})"), password_answer(3, 0, std::nullopt, 0, 0));
  EXPECT_EQ(scan(R"({"offset":99,"limit":5})"), password_answer(3, 0, std::nullopt, 0, 0));
  EXPECT_EQ(open().data.password_health.last_breach_scan_at, kCommandNow)
      << "an empty last page still ends the run";

  // "selected" without a record id matches nothing: the total is 0, and all three fields count as
  // skipped.
  EXPECT_EQ(scan(R"({"offset":0,"limit":5,"scope":"selected","recordId":""})"),
            password_answer(0, 0, std::nullopt, 0, 0, 3, kCommandNow));
  // The same request as an array, read by position: offset, limit, scope, record id. The two
  // elements left out take their defaults.
  EXPECT_EQ(scan(R"([0,5,"selected","r2"])"),
            password_answer(1, 1, std::nullopt, 0, 0, 2, kCommandNow));
  // Nothing left unchecked: the answer says how many were checked before, and when.
  EXPECT_EQ(scan(R"({"offset":0,"limit":5,"scope":"unchecked"})"),
            password_answer(0, 0, std::nullopt, 0, 0, 3, kCommandNow));
  // An unknown scope is not an error but selects all fields.
  EXPECT_EQ(scan(R"({"offset":0,"limit":5,"scope":"something"})"),
            password_answer(3, 3, std::nullopt, 1, 0));

  // The journal: prefixes only, the service's headers, never a digest or a secret.
  const auto requests = range_.requests();
  ASSERT_FALSE(requests.empty());
  bool saw_password_prefix = false;
  for (const auto& request : requests) {
    // The target must be as long as one with a five-character prefix, so a whole digest in the
    // path would fail here.
    EXPECT_EQ(request.target.size(), std::string("/range/5BAA6").size()) << request.target;
    saw_password_prefix = saw_password_prefix || request.target == "/range/5BAA6";
    EXPECT_EQ(request.headers.find("User-Agent")->second, "Quillmar/1 password-health");
    EXPECT_EQ(request.headers.find("Add-Padding")->second, "true");
    EXPECT_EQ(request.headers.count("hibp-api-key"), 0u);
    // Looks through all the header values too: neither an unlisted password nor the rest of the
    // listed password's hash may leave the device.
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("Unlisted#Pass"), std::string::npos);
      EXPECT_EQ(value.find(hash_parts(kBreached).suffix), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_password_prefix);
}

// 250 fields, 100 a page, as the page drives a check: every field selected
// when the series began is checked once, and the end time comes with the
// last page only. Progress counts the whole series.
TEST_F(BreachDispatch, ASeriesChecksEveryFieldOnce) {
  for (const std::string scope : {"unchecked", "expired"}) {
    SCOPED_TRACE(scope);
    // Drops the logins that the previous scope added and keeps r1 to r3, so both rounds start from
    // 250 fields with no earlier results.
    open().data.records.resize(3);
    open().data.password_health.breach_results.clear();
    open().data.password_health.last_breach_scan_at.clear();
    add_many_logins(247);
    if (scope == "expired") {
      // Checked long ago, each of them.
      for (const auto& r : open().data.records) {
        BreachCheckCache old;
        old.record_id = r.id;
        old.field_key = "password";
        old.status = "not_found";
        old.breached = false;
        old.breach_count = 0;
        old.checked_at = "2024-01-01T00:00:00Z";
        open().data.password_health.breach_results.push_back(old);
      }
    }
    // The shell keeps the events of both rounds, so the second one counts from here.
    const std::size_t before = shell_.events().size();

    Series series = page_series(scope);
    ASSERT_EQ(series.pages.size(), 3u);
    for (const auto& page : series.pages) {
      // The total must stay 250 on later pages, although the results of the earlier pages are
      // stored by then and those fields would no longer be unchecked or expired on their own.
      EXPECT_EQ(page["totalFields"].get<std::uint64_t>(), 250u) << page.dump();
    }
    EXPECT_EQ(series.processed, 250u);
    EXPECT_EQ(series.last_scan_after_page,
              (std::vector<std::string>{"", "", std::string(kCommandNow)}));
    const auto statuses = stored_statuses();
    // The two breached ones are r3 with the listed password and s150.
    EXPECT_EQ(statuses, (std::map<std::string, int>{{"breached", 2}, {"not_found", 248}}));
    const auto events = shell_.events();
    ASSERT_EQ(events.size(), before + 250u);
    // The 50th event of the second page. It says 150 and not 50, because the first page's 100
    // fields count as well.
    EXPECT_EQ(events[before + 149].second, R"({"completed":150,"kind":"breach","total":250})");
    EXPECT_EQ(events.back().second, R"({"completed":250,"kind":"breach","total":250})");

    // Sent without a start time, so it begins a new series. All 250 results now carry the current
    // time, and no field is selected.
    EXPECT_EQ(scan(R"({"offset":0,"limit":100,"scope":")" + scope + R"("})"),
              password_answer(0, 0, std::nullopt, 0, 0, 250, kCommandNow))
        << "a new series finds nothing left";
  }
}

// The account check's selection does not depend on what was checked: its
// series pages by offset alone, and its progress counts the whole series.
TEST_F(BreachDispatch, AnAccountSeriesChecksEveryAddressOnce) {
  enable_account_check();
  add_many_logins(248);  // 250 addresses: r1, r2 and s000 to s247
  const std::size_t before = shell_.events().size();
  std::uint64_t offset = 0;
  std::vector<std::string> last_scan;
  for (;;) {
    auto page = account_scan(R"({"offset":)" + std::to_string(offset) + R"(,"limit":100})");
    ASSERT_TRUE(page.resolved) << page.json;
    auto value = json::parse(page.json);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["totalFields"].get<int>(), 250);
    // The first two of the three pages must leave the end time empty; only the last one sets it.
    last_scan.push_back(on_disk().password_health.last_account_breach_scan_at);
    if ((*value)["nextOffset"].is_null()) break;
    offset = (*value)["nextOffset"].get<std::uint64_t>();
  }
  EXPECT_EQ(last_scan, (std::vector<std::string>{"", "", std::string(kCommandNow)}));
  std::map<std::string, int> per_field;
  for (const auto& r : on_disk().password_health.account_breach_results) {
    ++per_field[r.record_id + "/" + r.field_key];
  }
  EXPECT_EQ(per_field.size(), 250u);
  for (const auto& [field, n] : per_field) EXPECT_EQ(n, 1) << field;
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), before + 250u);
  // The first event of the second page: it goes on at 101 and does not start again at 1.
  EXPECT_EQ(events[before + 100].second,
            R"({"completed":101,"kind":"account_breach","total":250})");
}

// A check that failed stays owed: the next "unchecked" series retries it,
// while within one series it is not asked twice.
TEST_F(BreachDispatch, FailedChecksAreRetriedNextTime) {
  add_many_logins(197);  // 200 fields
  // The override knows a request only by its hash prefix, so the failure is tied to the prefix of
  // this one password. The count of one failed field holds as long as no other password shares it.
  const std::string failing = hash_parts("Unlisted#s010").prefix;
  range_override_ = [&](const HttpStandIn::Recorded& request, std::size_t) {
    if (request.target.ends_with(failing)) return HttpStandIn::Answer{.status = 503};
    return listed_range(request);
  };
  Series first = page_series("unchecked");
  EXPECT_EQ(first.processed, 200u);
  ASSERT_EQ(first.pages.size(), 2u);
  // Added up over both pages, so the test does not depend on the page that holds s010.
  EXPECT_EQ(first.pages[0]["failedFields"].get<int>() + first.pages[1]["failedFields"].get<int>(),
            1);
  EXPECT_EQ(stored_statuses()["unknownnetwork_unavailable"], 1);

  // The service answers normally again, so the second series can settle the field that failed.
  range_override_ = {};
  Series second = page_series("unchecked");
  ASSERT_EQ(second.pages.size(), 1u);
  // The 199 fields with a definite answer are left out. A stored "unknown" does not count as
  // checked.
  EXPECT_EQ(second.pages[0]["totalFields"].get<int>(), 1) << "only the failed check is owed";
  EXPECT_EQ(second.pages[0]["failedFields"].get<int>(), 0);
  EXPECT_EQ(stored_statuses(), (std::map<std::string, int>{{"breached", 2}, {"not_found", 198}}));
}

TEST_F(BreachDispatch, PagesAreCapped) {
  // Copies of r3, so they hold the listed password and no address. The first page is capped at 500
  // of 503 fields: r1 and r2 are not found, and the other 498 are breached.
  for (int i = 0; i < 500; ++i) {
    open().data.records.push_back(open().data.records.back());
    open().data.records.back().id = "x" + std::to_string(1000 + i);
  }
  EXPECT_EQ(scan(R"({"offset":0,"limit":1000})"), password_answer(503, 500, 500, 498, 0));
  enable_account_check();
  // Copies of r1, which has an address: with r1 and r2 that makes 202. The account check has a
  // lower cap, so a limit of 500 gives 200 and the next offset is 200.
  for (int i = 0; i < 200; ++i) {
    Record& copy = open().data.records.emplace_back(open().data.records.front());
    copy.id = "y" + std::to_string(1000 + i);
  }
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":500})"), answer(202, 200, 200, 0, 0));
}

TEST_F(BreachDispatch, RequestErrors) {
  const std::string prefix = "invalid args `request` for command `run_password_breach_scan`: ";
  EXPECT_EQ(scan(R"({"offset":0})"), rejected(prefix + "missing field `limit`"));
  EXPECT_EQ(scan(R"({"limit":1})"), rejected(prefix + "missing field `offset`"));
  // With both fields missing, the error names offset, the first of the two.
  EXPECT_EQ(scan(R"({})"), rejected(prefix + "missing field `offset`"));
  EXPECT_EQ(
      scan("[0]"),
      rejected(prefix + "invalid length 1, expected struct BreachScanRequest with 6 elements"));
  EXPECT_EQ(scan(R"([0,1,"all","",30,"",1])"),
            rejected(prefix + "invalid length 7, expected fewer elements in array"));
  // Here the command's argument itself is missing, not a field in it, so the text names the key
  // "request".
  EXPECT_EQ(invoke("run_password_breach_scan", "{}"),
            rejected("invalid args `request` for command `run_password_breach_scan`: command "
                     "run_password_breach_scan missing required key request"));
  // A negative number, a fraction, a number one above the largest 32-bit unsigned value, a null
  // where text is needed, and a string in place of the whole request.
  for (const char* bad : {R"({"offset":-1,"limit":1})", R"({"offset":0.5,"limit":1})",
                          R"({"offset":0,"limit":1,"staleDays":4294967296})",
                          R"({"offset":0,"limit":1,"scope":null})", R"("x")"}) {
    auto refused = scan(bad);
    EXPECT_FALSE(refused.resolved) << bad;
    // Only the start is compared, because the rest of the text differs from case to case.
    EXPECT_EQ(refused.json.rfind("\"" + prefix, 0), 0u) << refused.json;
  }
  const std::string account_prefix =
      "invalid args `request` for command `run_account_breach_scan`: ";
  EXPECT_EQ(account_scan(R"({"offset":0})"), rejected(account_prefix + "missing field `limit`"));
  // The account request has three elements, so a fourth is refused, just as a seventh is for the
  // password request.
  EXPECT_EQ(account_scan(R"([0,1,"r1",4])"),
            rejected(account_prefix + "invalid length 4, expected fewer elements in array"));
  EXPECT_EQ(account_scan("[0]"),
            rejected(account_prefix +
                     "invalid length 1, expected struct AccountBreachScanRequest with 3 elements"));

  // The page's payload reaches the reader as a value tree, where a repeated
  // key keeps its last value; read from text, a repeated key is refused.
  EXPECT_EQ(scan(R"({"offset":0,"limit":1,"limit":2})"), password_answer(3, 2, 2, 0, 0));
  json::Reader reader(R"({"offset":0,"limit":1,"limit":2})");
  auto duplicate = BreachScanRequest::from_json_text(reader);
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find("duplicate field `limit`"), std::string::npos)
      << duplicate.error();
  // The one page that ran had two fields, each with a range of its own. All the refused requests
  // ended before anything was asked.
  EXPECT_EQ(range_.requests().size(), 2u) << "requests only for the two pages read";
}

TEST_F(BreachDispatch, ProgressEvents) {
  ASSERT_TRUE(scan(R"({"offset":0,"limit":3})").resolved);
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 1; i <= 3; ++i) {
    expected.emplace_back(
        "quillmar://password-health-progress",
        R"({"completed":)" + std::to_string(i) + R"(,"kind":"breach","total":3})");
  }
  EXPECT_EQ(shell_.events(), expected);
  // Three ranges have two pauses between them, 150 ms each.
  EXPECT_EQ(slept_, std::chrono::milliseconds{300}) << "a pause between ranges, none after";

  enable_account_check();
  auto before = shell_.events().size();
  // Makes the shell's emit fail. The scan must still resolve, and the fake records no event for
  // the failed sends.
  shell_.failing.insert("emit");
  ASSERT_TRUE(account_scan(R"({"offset":0,"limit":2})").resolved) << "a failed send is ignored";
  shell_.failing.clear();
  EXPECT_EQ(shell_.events().size(), before);
  ASSERT_TRUE(account_scan(R"({"offset":0,"limit":2})").resolved);
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].second, R"({"completed":1,"kind":"account_breach","total":2})");
  EXPECT_EQ(events[before + 1].second, R"({"completed":2,"kind":"account_breach","total":2})");
}

TEST_F(BreachDispatch, MergesKeepOneEntryPerFieldAtTheEnd) {
  ASSERT_TRUE(scan(R"({"offset":0,"limit":3})").resolved);
  // Puts a second copy of r1 in front, as r1, r1, r2, r3. Checking r1 again must remove both
  // copies and append a single new one, hence the order r2, r3, r1 below.
  open().data.password_health.breach_results.insert(
      open().data.password_health.breach_results.begin(),
      open().data.password_health.breach_results.front());
  ASSERT_TRUE(scan(R"({"offset":0,"limit":3,"scope":"selected","recordId":"r1"})").resolved);
  EXPECT_EQ(stored_fields(),
            (std::vector<std::string>{"r2/password=not_found", "r3/password=breached",
                                      "r1/password=not_found"}));
  EXPECT_EQ(on_disk().password_health.breach_results, open().data.password_health.breach_results);
}

TEST_F(BreachDispatch, FullyRateLimitedPage) {
  range_override_ = [](const HttpStandIn::Recorded&, std::size_t) {
    return HttpStandIn::Answer{.status = 429, .headers = {{"Retry-After", "2"}}};
  };
  // The page still resolves. Both fields count as processed and failed, and the next offset moves
  // on past them.
  EXPECT_EQ(scan(R"({"offset":0,"limit":2})"), password_answer(3, 2, 2, 0, 2));
  EXPECT_EQ(stored_fields(), (std::vector<std::string>{"r1/password=unknownrate_limited",
                                                       "r2/password=unknownrate_limited"}));
  // Three requests for each of the two ranges: the first try and two retries.
  EXPECT_EQ(range_.requests().size(), 6u);
  // Two waits of 2 s per range and the pause between the two ranges.
  EXPECT_EQ(slept_, std::chrono::milliseconds{8150});
  // A check without an answer leaves the flag unset, which is not the same as "not breached".
  EXPECT_EQ(open().data.password_health.breach_results[0].breached, std::nullopt);
}

TEST_F(BreachDispatch, CancelDuringAPause) {
  // The first sleep is the pause after the first range, so the cancel arrives with one request
  // made and two still to come.
  on_sleep_ = [this] { app_->health.cancel(); };
  EXPECT_EQ(scan(R"({"offset":0,"limit":3})"), rejected("breach_scan_cancelled"));
  EXPECT_EQ(range_.requests().size(), 1u);
  // The answer for r1 had arrived already, but a cancelled page stores nothing, not even the
  // finished part.
  EXPECT_TRUE(open().data.password_health.breach_results.empty());
  on_sleep_ = {};
  EXPECT_TRUE(scan(R"({"offset":0,"limit":3})").resolved) << "nothing stays registered";
}

TEST_F(BreachDispatch, CancelDuringTheLastGroup) {
  // The page has only r3, so this cancel comes during its single request and no pause follows. The
  // scan has to look for a cancel once more before it stores the result.
  on_request_ = [this](const HttpStandIn::Recorded&) { app_->health.cancel(); };
  EXPECT_EQ(scan(R"({"offset":2,"limit":1})"), rejected("breach_scan_cancelled"));
  EXPECT_TRUE(open().data.password_health.breach_results.empty());
  EXPECT_TRUE(on_disk().password_health.breach_results.empty());
  EXPECT_EQ(on_disk().password_health.last_breach_scan_at, "");
}

// A cancel while the service holds its answer ends the request where it
// stands: the check answers its cancellation long before the hold (or the
// client's own time-out) would have let it.
TEST_F(BreachDispatch, ACancelDoesNotWaitForTheService) {
  enable_account_check();
  struct Case {
    std::string name;
    std::function<InvokeAnswer()> run;
    std::string cancelled;
  };
  const Case cases[] = {
      {"password check", [this] { return scan(R"({"offset":0,"limit":3})"); },
       "breach_scan_cancelled"},
      {"account check", [this] { return account_scan(R"({"offset":0,"limit":3})"); },
       "account_breach_scan_cancelled"},
  };
  // Both services now hold their answers, so a check could end early only because of the cancel.
  range_override_ = [](const HttpStandIn::Recorded&, std::size_t) {
    return HttpStandIn::Answer{.hold = true};
  };
  account_override_ = [](const HttpStandIn::Recorded&) {
    return HttpStandIn::Answer{.hold = true};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> asked;
    // A promise may be set only once and a second set_value throws, so only the first request of a
    // case signals.
    std::atomic<bool> first{true};
    on_request_ = [&](const HttpStandIn::Recorded&) {
      if (first.exchange(false)) asked.set_value();
    };
    auto running = std::async(std::launch::async, c.run);
    // Cancelling only after the request has reached the service makes sure that the cancel meets a
    // request already under way.
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds{10}), std::future_status::ready);
    app_->health.cancel();
    // The client's own time-out is 20 s (25 s for the account check).
    ASSERT_EQ(running.wait_for(std::chrono::seconds{8}), std::future_status::ready)
        << "the cancel waited for the service";
    EXPECT_EQ(running.get(), rejected(c.cancelled));
    // The lambda refers to the promise and the flag of this round, so it must go before they do.
    on_request_ = {};
  }
  EXPECT_TRUE(on_disk().password_health.breach_results.empty());
  EXPECT_TRUE(on_disk().password_health.account_breach_results.empty());
}

TEST_F(BreachDispatch, AnEditDuringThePageIsStale) {
  // The hook locks the session itself, so it has to run at a point where the command does not hold
  // that lock. It edits and saves the vault before the page's results are stored.
  set_health_store_hook([this] {
    auto slot = app_->vault.session.lock();
    UnlockedVault& vault = ***slot;
    vault.data.records.front().fields["password"] = "Changed#Pass1";
    vault.data.records.front().field_security_metadata["password"].secret_updated_at =
        "2025-03-04T05:06:08Z";
    ASSERT_TRUE(save_session(vault));
  });
  EXPECT_EQ(scan(R"({"offset":0,"limit":3})"), rejected("breach_scan_stale"));
  set_health_store_hook({});
  enable_account_check();
  // This time no record is edited. A save alone during the page is enough to make the account
  // check stale.
  set_health_store_hook([this] {
    auto slot = app_->vault.session.lock();
    ASSERT_TRUE(save_session(***slot));
  });
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":3})"), rejected("account_breach_scan_stale"));
  EXPECT_TRUE(on_disk().password_health.breach_results.empty());
  EXPECT_TRUE(on_disk().password_health.account_breach_results.empty());
}

TEST_F(BreachDispatch, Refusals) {
  // The fixture leaves the account check off, so this refusal needs no preparation.
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":1})"), rejected("account_breach_disabled"));
  EXPECT_TRUE(accounts_.requests().empty());
  open().ui_locked = true;
  EXPECT_EQ(scan(R"({"offset":0,"limit":1})"), rejected("应用界面已锁定"));
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":1})"), rejected("应用界面已锁定"));
  (**app_->vault.session.lock()).reset();
  // The session is empty from here on, so open() can't be used any more and only the answers and
  // the journal are checked.
  EXPECT_EQ(scan(R"({"offset":0,"limit":1})"), rejected("保险箱未解锁"));
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":1})"), rejected("保险箱未解锁"));
  EXPECT_TRUE(range_.requests().empty());
}

TEST_F(BreachDispatch, AccountCheckThroughTheExposureService) {
  enable_account_check();
  // Given out of order: the stored matches are expected sorted by name. "odd name" is dropped,
  // which leaves two for alice.
  exposed_["alice@example.com"] = {"Beta", "Alpha", "odd name"};
  exposed_["bob@example.com"] = {"Alpha", "Gamma"};
  filed_names_["Gamma"] = "gamma";  // filed under another name: not kept
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":10})"), answer(2, 2, std::nullopt, 2, 0));

  const auto& health = open().data.password_health;
  ASSERT_EQ(health.account_breach_results.size(), 2u);
  const auto& alice = health.account_breach_results[0];
  EXPECT_EQ(alice.record_id, "r1");
  EXPECT_EQ(alice.field_key, "username");
  EXPECT_EQ(alice.status, "breached");
  EXPECT_EQ(alice.provider_version, "hibp-account-range-v1");
  ASSERT_EQ(alice.breaches.size(), 2u);
  EXPECT_EQ(alice.breaches[0].breach_name, "Alpha");
  EXPECT_EQ(alice.breaches[0].breach_domain, "d.example");
  EXPECT_EQ(alice.breaches[1].breach_name, "Beta");
  const auto& bob = health.account_breach_results[1];
  ASSERT_EQ(bob.breaches.size(), 2u);
  EXPECT_EQ(bob.breaches[1].breach_name, "Gamma");
  // The description came back as "gamma" and was refused, so the match keeps the name it was found
  // under as its title and has no domain.
  EXPECT_EQ(bob.breaches[1].breach_title, "Gamma") << "a bare match";
  EXPECT_EQ(bob.breaches[1].breach_domain, "");
  std::vector<std::string> names;
  for (const auto& d : health.breach_event_metadata) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(health.last_account_breach_scan_at, kCommandNow);

  // Requests: one range per address, one description per unknown name.
  std::vector<std::string> targets;
  for (const auto& request : accounts_.requests()) {
    // Cuts off the last part, a hash prefix or a breach name, so that the list shows just the kind
    // and order of the requests.
    targets.push_back(request.target.substr(0, request.target.rfind('/')));
    EXPECT_EQ(request.headers.count("hibp-api-key"), 0u);
    EXPECT_EQ(request.target.find("example.com"), std::string::npos);
  }
  // Alice needs a range and two descriptions. Bob needs a range and only Gamma's, because Alpha is
  // known by then.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/exposure/breachedaccount/range",
                                               "/api/v1/exposure/breach", "/api/v1/exposure/breach",
                                               "/api/v1/exposure/breachedaccount/range",
                                               "/api/v1/exposure/breach"}));

  // Again: the known descriptions are not fetched; one per name stays.
  const auto before = accounts_.requests().size();
  ASSERT_TRUE(account_scan(R"({"offset":0,"limit":10})").resolved);
  // Gamma's description was not kept, so it is asked for again, while Alpha and Beta come from the
  // vault.
  EXPECT_EQ(accounts_.requests().size(), before + 3) << "two ranges and Gamma again";
  names.clear();
  for (const auto& d : open().data.password_health.breach_event_metadata) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(open().data.password_health.account_breach_results.size(), 2u);
}

TEST_F(BreachDispatch, AccountCheckWithTheUsersKey) {
  // An empty key is refused before any request goes out.
  enable_account_check("hibp_api_key", "");
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":1})"), rejected("account_breach_api_key_missing"));
  EXPECT_TRUE(accounts_.requests().empty());

  // The blanks around the key test the trimming: the header below must carry "user-key-1" alone.
  enable_account_check("hibp_api_key", " user-key-1 ");
  account_override_ = [](const HttpStandIn::Recorded&) {
    return HttpStandIn::Answer{.status = 401, .body = "{}"};
  };
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":5})"), answer(2, 2, std::nullopt, 0, 2));
  for (const auto& result : open().data.password_health.account_breach_results) {
    EXPECT_EQ(result.status, "unknown");
    // With the user's own key a 401 points to the key, so the error differs from the one expected
    // from the product's service below.
    EXPECT_EQ(result.error, "not_configured");
  }
  for (const auto& request : accounts_.requests()) {
    EXPECT_EQ(request.target.rfind("/api/v3/breachedaccount/range/", 0), 0u);
    EXPECT_EQ(request.headers.find("hibp-api-key")->second, "user-key-1");
  }

  // The key stays stored while the provider changes, which shows that the provider decides whether
  // it is sent.
  enable_account_check("quillmar_proxy", "user-key-1");
  ASSERT_TRUE(account_scan(R"({"offset":0,"limit":5})").resolved);
  EXPECT_EQ(open().data.password_health.account_breach_results[0].error, "network_unavailable")
      << "the product's service: a 401 is a failure of the service";
  EXPECT_EQ(accounts_.requests().back().headers.count("hibp-api-key"), 0u)
      << "the key goes to the public API only";
}

TEST_F(BreachDispatch, AccountCancelDuringTheLastDescription) {
  enable_account_check();
  exposed_["bob@example.com"] = {"Alpha"};
  // bob is the last address and Alpha his only match, so this cancel falls into the last request
  // of the page. Neither the results nor the descriptions may be stored after it.
  on_request_ = [this](const HttpStandIn::Recorded& request) {
    if (request.target.find("/breach/") != std::string::npos) app_->health.cancel();
  };
  EXPECT_EQ(account_scan(R"({"offset":0,"limit":5})"), rejected("account_breach_scan_cancelled"));
  EXPECT_TRUE(open().data.password_health.account_breach_results.empty());
  EXPECT_TRUE(open().data.password_health.breach_event_metadata.empty());
}

// ---- exposure settings -------------------------------------------------------

struct Settings {
  // The defaults make a request that is accepted as it stands, so each case changes only what it
  // tests.
  bool enabled = true;
  std::string provider = "quillmar_proxy";
  std::string key;
  bool clear = false;
  // Signed, so that a test can also send a negative number.
  std::int64_t remind_days = 30;
  bool stealer = false;
  std::string stealer_provider;
  std::string domain;
  bool consent = false;
  bool subscription = false;
  bool full_email = false;

  // Writes the whole argument object by hand. Text is not escaped, which lets a case put its own
  // JSON escape into a value. The two options that no case varies are fixed at false.
  std::string json() const {
    auto text = [](const std::string& t) { return "\"" + t + "\""; };
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return R"({"enabled":)" + flag(enabled) + R"(,"provider":)" + text(provider) +
           R"(,"hibpApiKey":)" + text(key) + R"(,"clearHibpApiKey":)" + flag(clear) +
           R"(,"remindAfterUnlock":false,"remindEveryDays":)" + std::to_string(remind_days) +
           R"(,"checkChangedOnly":false,"stealerEnabled":)" + flag(stealer) +
           R"(,"stealerProvider":)" + text(stealer_provider) + R"(,"stealerVerifiedDomain":)" +
           text(domain) + R"(,"stealerExplicitConsent":)" + flag(consent) +
           R"(,"stealerSubscriptionConfirmed":)" + flag(subscription) +
           R"(,"stealerFullEmailAuthorized":)" + flag(full_email) + "}";
  }
};

TEST_F(BreachDispatch, ExposureSettingsCases) {
  const InvokeAnswer ok{true, "null"};
  const InvokeAnswer invalid = rejected("credential_exposure_settings_invalid");
  // Applies one change to a fresh set of defaults, so no case inherits a setting from the one
  // before.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    Settings settings;
    InvokeAnswer answer;
    // The cases run in order on one vault, so this also shows what a refused call must leave in
    // place. After the refused key of 257 bytes it is still "abc def".
    std::string stored_key;  // after the call
  };
  const std::vector<Case> cases = {
      {"proxy without a key", Settings{}, ok, ""},
      {"own key, blank, none stored", with([](Settings& s) {
         s.provider = "hibp_api_key";
         s.key = "   ";
       }),
       rejected("account_breach_api_key_missing"), ""},
      {"own key, trimmed", with([](Settings& s) {
         s.provider = "hibp_api_key";
         s.key = "  abc def  ";
       }),
       ok, "abc def"},
      {"own key, blank, one stored", with([](Settings& s) {
         // A blank key means "keep the stored one", so the same input that was refused above is
         // accepted now that a key exists.
         s.provider = "hibp_api_key";
         s.key = " ";
       }),
       ok, "abc def"},
      {"proxy keeps the stored key", Settings{}, ok, "abc def"},
      {"key of 257 bytes", with([](Settings& s) { s.key = std::string(257, 'k'); }), invalid,
       "abc def"},
      {"key of 256 bytes", with([](Settings& s) { s.key = std::string(256, 'k'); }), ok,
       std::string(256, 'k')},
      {"key with a tab", with([](Settings& s) { s.key = "a\\tb"; }), invalid,
       std::string(256, 'k')},
      {"days 0", with([](Settings& s) { s.remind_days = 0; }), invalid, std::string(256, 'k')},
      {"days 3651", with([](Settings& s) { s.remind_days = 3651; }), invalid,
       std::string(256, 'k')},
      {"days 3650", with([](Settings& s) { s.remind_days = 3650; }), ok, std::string(256, 'k')},
      {"days 1", with([](Settings& s) { s.remind_days = 1; }), ok, std::string(256, 'k')},
      {"provider in capitals", with([](Settings& s) { s.provider = "QUILLMAR_PROXY"; }), invalid,
       std::string(256, 'k')},
      {"domain of 254 bytes", with([](Settings& s) { s.domain = std::string(254, 'd'); }), invalid,
       std::string(256, 'k')},
      {"stealer provider of 81 bytes",
       with([](Settings& s) { s.stealer_provider = std::string(81, 'p'); }), invalid,
       std::string(256, 'k')},
      {"stealer without consent", with([](Settings& s) {
         // All that the stealer check asks for is given except the consent.
         s.stealer = true;
         s.stealer_provider = "p";
         s.domain = "corp.example";
         s.subscription = true;
       }),
       rejected("stealer_provider_requirements_missing"), std::string(256, 'k')},
      {"clear wins over a new key", with([](Settings& s) {
         // The new key is ignored and the old one removed. The call succeeds although the chosen
         // provider normally needs a key.
         s.provider = "hibp_api_key";
         s.clear = true;
         s.key = "new-key";
       }),
       ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke("save_credential_exposure_settings", c.settings.json()), c.answer);
    const auto& stored = open().data.password_health.account_breach;
    EXPECT_EQ(stored.hibp_api_key.view(), c.stored_key);
    // The flag has to follow the key after refused calls as well as accepted ones.
    EXPECT_EQ(stored.hibp_api_key_configured, !c.stored_key.empty());
  }
  // The values of the last case, read back from disk: the provider is saved, the key is gone, and
  // the days are the default of 30.
  const auto disk = on_disk().password_health.account_breach;
  EXPECT_EQ(disk.provider, "hibp_api_key");
  EXPECT_TRUE(disk.hibp_api_key.empty());
  EXPECT_FALSE(disk.hibp_api_key_configured);
  EXPECT_EQ(disk.remind_every_days, 30u);
}

TEST_F(BreachDispatch, ExposureSettingsStoredValues) {
  Settings s;
  s.provider = "hibp_api_key";
  s.key = "key-2";
  s.stealer = true;
  s.stealer_provider = "  Provider One ";
  // The blanks are trimmed and only ASCII letters become lower case; the capital letter with the
  // umlaut stays as it is.
  s.domain = "  Corp.EXAMPLE.Ünï ";
  s.consent = true;
  s.subscription = true;
  s.full_email = true;
  ASSERT_EQ(invoke("save_credential_exposure_settings", s.json()), (InvokeAnswer{true, "null"}));
  auto stealer = on_disk().password_health.stealer_log;
  EXPECT_TRUE(stealer.enabled);
  EXPECT_EQ(stealer.provider, "Provider One");
  EXPECT_EQ(stealer.verified_domain, "corp.example.Ünï");
  EXPECT_TRUE(stealer.full_email_authorized);

  // The full-email permission is left at true in the request, so the stored false must come from
  // switching the stealer check off.
  s.stealer = false;
  s.stealer_provider = "";
  s.domain = "";
  s.consent = false;
  s.subscription = false;
  // An empty key keeps "key-2", and the page's copy below can then show the flag set without the
  // key.
  s.key = "";
  ASSERT_EQ(invoke("save_credential_exposure_settings", s.json()), (InvokeAnswer{true, "null"}));
  stealer = on_disk().password_health.stealer_log;
  EXPECT_FALSE(stealer.full_email_authorized) << "only together with the stealer check";

  // The page's copy of the document: the key empty, the flag set.
  auto page = invoke("get_vault_data");
  ASSERT_TRUE(page.resolved);
  EXPECT_NE(page.json.find(R"("hibp_api_key":"","hibp_api_key_configured":true)"),
            std::string::npos);
  EXPECT_EQ(page.json.find("key-2"), std::string::npos);

  // Argument errors and refusals; no text carries the key.
  auto refused = invoke("save_credential_exposure_settings", R"({"enabled":true})");
  // Of all the arguments left out, the error names provider, the first one missing after enabled.
  EXPECT_EQ(refused, rejected("invalid args `provider` for command "
                              "`save_credential_exposure_settings`: command "
                              "save_credential_exposure_settings missing required key provider"));
  Settings days = s;
  days.remind_days = -1;
  EXPECT_FALSE(invoke("save_credential_exposure_settings", days.json()).resolved);
  // The two refusals come in this order because the flag can only be set while a vault is still
  // open.
  open().ui_locked = true;
  EXPECT_EQ(invoke("save_credential_exposure_settings", s.json()), rejected("应用界面已锁定"));
  s.key = "";
  (**app_->vault.session.lock()).reset();
  EXPECT_EQ(invoke("save_credential_exposure_settings", s.json()), rejected("保险箱未解锁"));
}

}  // namespace
}  // namespace quillmar::testing
