// The password-health commands through the dispatcher on an open vault:
// refusals, the ignore rules' bounds, and a local scan interrupted by a
// cancel, a second scan, a lock, a vault switch or an edit.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "password_health/analysis.h"
#include "password_health/scan_flow.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// Fixture with an app whose session already holds an open vault with two logins, r1 and r2, that
// share one password, so a plain scan reports reuse once per record. Tests send commands with
// invoke and then compare the answer, the vault in memory through open(), and the file through
// on_disk().
class HealthDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    // The last template of type "website" wins; with none, website_ stays empty.
    for (const auto& t : data().templates) {
      if (t.type == "website") website_ = t.id;
    }
    category_ = data().categories.front().id;
    // Both records go in through data() before slot_ is moved into the session below. From then on
    // the tests reach the vault through open().
    add_login("r1", "Shared#Pass9word");
    add_login("r2", "Shared#Pass9word");
    // Must come before the move on the next line, which leaves slot_ empty.
    slot_->save_steps = app_->vault.save_steps;
    **app_->vault.session.lock() = std::move(slot_);
  }
  void TearDown() override {
    // The hooks are set through free functions, not on app_, so they would carry over into the
    // next test, and their lambdas refer to locals of a test body that has already returned.
    set_health_record_hook({});
    set_health_store_hook({});
    app_.reset();
    VaultCommandTest::TearDown();
  }

  void add_login(std::string id, std::string password) {
    Record r;
    r.id = std::move(id);
    r.category_id = category_;
    r.template_id = website_;
    r.title = "Mail " + r.id;
    r.fields = {{"url", "https://" + r.id + ".example"},
                {"username", "user-" + r.id},
                {"password", std::move(password)}};
    data().records.push_back(std::move(r));
  }
  // Call it only while the session holds a vault, so not after the slot is reset or lock_vault has
  // run. The session lock lasts for this expression only; the returned reference outlives it.
  UnlockedVault& open() { return *(**app_->vault.session.lock()); }
  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  // From inside a worker: the answer lands in `answers`; an in-call command
  // is waited for, a worker row is not.
  void send(std::string command, std::vector<InvokeAnswer>& answers, std::mutex& mutex) {
    // A scan sent from a hook starts while the first scan's worker is still inside that hook, so
    // waiting for its answer here would hold up the worker that sent it.
    if (command == "run_local_password_health_scan") {
      // The callback keeps references to the caller's vector and mutex and may run after send
      // returns. Both must live until the scan has answered, which is why the caller waits for the
      // workers before reading them.
      app_->on_invoke(InvokeCall{std::move(command), "{}", false, [&](InvokeAnswer a) {
                                   std::lock_guard lock(mutex);
                                   answers.push_back(std::move(a));
                                 }});
      return;
    }
    // The answer is awaited before the mutex is taken, so the mutex is never held while a command
    // runs.
    InvokeAnswer answer = invoke_and_wait_answer(*app_, std::move(command));
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
  }
  // A refusal's json is the text as a JSON string: rejected("health_scan_failed") expects the text
  // with a quote at each end. Nothing is escaped, so pass text without quotes or backslashes.
  static InvokeAnswer rejected(std::string text) { return {false, "\"" + text + "\""}; }
  static InvokeAnswer null() { return {true, "null"}; }
  // The values are pasted into the JSON as they stand. A caller that writes "a\\nb" therefore
  // sends the JSON escape for a newline, which the command sees as a real control character.
  std::string ignore_args(std::string record, std::string field, std::string type,
                          std::string until = "", std::string reason = "") {
    return R"({"recordId":")" + record + R"(","fieldKey":")" + field + R"(","issueType":")" + type +
           R"(","ignoredUntil":")" + until + R"(","reason":")" + reason + R"("})";
  }
  std::size_t count_of(const std::string& json, std::string_view needle) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too.
    for (auto at = json.find(needle); at != std::string::npos; at = json.find(needle, at + 1)) ++n;
    return n;
  }

  // Declared before app_, which is built with it, so it is destroyed after app_.
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  std::string website_;
  std::string category_;
};

TEST_F(HealthDispatch, RefusalsInOrder) {
  const std::string ignore = ignore_args("r1", "password", "weak_password");
  // The vault stays in the session here, so this refusal comes from the interface lock alone. The
  // second round empties the session and expects the other text.
  open().ui_locked = true;
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("应用界面已锁定"));
  EXPECT_EQ(invoke("ignore_password_health_issue", ignore), rejected("应用界面已锁定"));
  EXPECT_EQ(invoke("restore_password_health_issue", ignore), rejected("应用界面已锁定"));
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":30})"),
            rejected("应用界面已锁定"));
  (**app_->vault.session.lock()).reset();
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("保险箱未解锁"));
  EXPECT_EQ(invoke("ignore_password_health_issue", ignore), rejected("保险箱未解锁"));
  EXPECT_EQ(invoke("restore_password_health_issue", ignore), rejected("保险箱未解锁"));
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":30})"),
            rejected("保险箱未解锁"));
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":29})"),
            rejected("health_stale_days_invalid"))
      << "the range comes before the lock";
  // Cancelling needs neither an open vault nor a running scan.
  EXPECT_EQ(invoke("cancel_password_health_scan"), null());
  // No vault is open at this point, yet the answer is about the missing key: arguments are checked
  // before the session.
  EXPECT_EQ(invoke("ignore_password_health_issue", R"({"recordId":"r1"})"),
            rejected("invalid args `fieldKey` for command `ignore_password_health_issue`: command "
                     "ignore_password_health_issue missing required key fieldKey"));
}

TEST_F(HealthDispatch, IgnoreBounds) {
  // This record exists only in the recycle bin, so its row below shows that a binned record counts
  // as missing.
  RecycleBinEntry binned;
  binned.record.id = "binned";
  open().data.recycle_bin.push_back(binned);
  // Each of these characters takes three bytes in UTF-8, 900 in all. That this passes and 301
  // characters fail shows the limit counts characters, not bytes.
  std::string reason300;
  for (int i = 0; i < 300; ++i) reason300 += "理";
  struct Case {
    std::string args;
    InvokeAnswer answer;
  };
  // The rows run in order on one vault, and accepted rules add up. Limits are inclusive: 80
  // characters for the type, 120 for the field, 300 for the reason. An empty field is allowed but
  // an empty type is not, and a date without a time is refused.
  const Case cases[] = {
      {ignore_args("r1", "password", std::string(80, 't')), null()},
      {ignore_args("r1", "password", std::string(81, 't')), rejected("health_ignore_invalid")},
      {ignore_args("r1", "password", ""), rejected("health_ignore_invalid")},
      {ignore_args("r1", "", "missing_url"), null()},
      {ignore_args("r1", std::string(120, 'k'), "t"), null()},
      {ignore_args("r1", std::string(121, 'k'), "t"), rejected("health_ignore_invalid")},
      {ignore_args("r1", "password", "t", "", reason300), null()},
      {ignore_args("r1", "password", "t", "", reason300 + "理"), rejected("health_ignore_invalid")},
      {ignore_args("r1", "password", "t", "", "a\\nb"), rejected("health_ignore_invalid")},
      {ignore_args("r1", "password", "t\\u0085"), rejected("health_ignore_invalid")},
      {ignore_args("r1", "pass\\tword", "t"), rejected("health_ignore_invalid")},
      {ignore_args("r1", "password", "t", "2025-03-04"), rejected("health_ignore_date_invalid")},
      {ignore_args("r1", "password", "t", "soon"), rejected("health_ignore_date_invalid")},
      {ignore_args("gone", "password", "t"), rejected("health_record_missing")},
      {ignore_args("binned", "password", "t"), rejected("health_record_missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(invoke("ignore_password_health_issue", c.args), c.answer);
  }
  // Four rows answer null, each with a different record, field and type; the refused rows left no
  // rule behind.
  EXPECT_EQ(open().data.password_health.ignored_issues.size(), 4u);

  // The same triple twice: one rule, the second call's values, at the end.
  EXPECT_EQ(invoke("ignore_password_health_issue",
                   ignore_args("r1", "password", "weak_password", "", "first")),
            null());
  // Repeats the triple of the first accepted row, which moves that rule from the front of the list
  // to the end.
  EXPECT_EQ(invoke("ignore_password_health_issue",
                   ignore_args("r1", "password", std::string(80, 't'), "", "")),
            null());
  EXPECT_EQ(
      invoke("ignore_password_health_issue", ignore_args("r1", "password", "weak_password",
                                                         "2025-03-04T05:06:07+08:00", " second ")),
      null());
  const auto rules = on_disk().password_health.ignored_issues;
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules.back().issue_type, "weak_password");
  // The date keeps its +08:00 offset as sent, and the reason below keeps its outer spaces.
  EXPECT_EQ(rules.back().ignored_until, "2025-03-04T05:06:07+08:00");
  EXPECT_EQ(rules.back().reason, " second ");
  EXPECT_EQ(rules.back().ignored_at, kCommandNow);
  EXPECT_EQ(rules.back().issue_version, 1u);
  // After the first weak_password call the order is 80 t's, missing_url, 120 k's, t,
  // weak_password. Repeating the 80 t's and then weak_password moves each to the end in turn,
  // which leaves the 80 t's at index 3 and weak_password last.
  EXPECT_EQ(rules[3].issue_type, std::string(80, 't'));

  EXPECT_EQ(invoke("restore_password_health_issue", ignore_args("r1", "password", "weak_password")),
            null());
  EXPECT_EQ(on_disk().password_health.ignored_issues.size(), 4u);
  // Read before the call, since the restore below matches no rule and only the generation can show
  // that it saved.
  const auto generation = generation_on_disk(path_);
  EXPECT_EQ(invoke("restore_password_health_issue", ignore_args("nobody", "x", "y")), null());
  EXPECT_EQ(generation_on_disk(path_), generation + 1) << "saved even when nothing matched";
}

TEST_F(HealthDispatch, StaleDays) {
  // 30 and 3650 are both accepted, so the range includes its ends; 3651 falls just outside.
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":30})"), null());
  EXPECT_EQ(on_disk().password_health.stale_password_days, 30u);
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":3650})"), null());
  EXPECT_EQ(on_disk().password_health.stale_password_days, 3650u);
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":3651})"),
            rejected("health_stale_days_invalid"));
  // A negative or fractional number is refused as well; only the refusal is checked, not its text.
  EXPECT_FALSE(invoke("save_password_health_settings", R"({"stalePasswordDays":-1})").resolved);
  EXPECT_FALSE(invoke("save_password_health_settings", R"({"stalePasswordDays":30.5})").resolved);
  EXPECT_EQ(open().data.password_health.stale_password_days, 3650u);
}

TEST_F(HealthDispatch, FailedSaveKeepsTheChangeInMemory) {
  // With this status the save is refused. The commands change the vault in memory first, so the
  // rule and the 45 days stay there while the file keeps its old contents.
  open().data.server_sync.status = "upgrade_required_read_only";
  EXPECT_EQ(invoke("ignore_password_health_issue", ignore_args("r1", "password", "weak_password")),
            rejected("sync_schema_upgrade_required_read_only"));
  EXPECT_EQ(open().data.password_health.ignored_issues.size(), 1u);
  EXPECT_TRUE(on_disk().password_health.ignored_issues.empty());
  EXPECT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":45})"),
            rejected("sync_schema_upgrade_required_read_only"));
  EXPECT_EQ(open().data.password_health.stale_password_days, 45u);
}

TEST_F(HealthDispatch, ScanFindsReuseMarksIgnoredAndStoresItsTime) {
  auto answer = invoke("run_local_password_health_scan");
  ASSERT_TRUE(answer.resolved) << answer.json;
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(answer.json.rfind(R"({"scannedAt":"2025-03-04T05:06:07Z","issues":[)", 0), 0u);
  EXPECT_EQ(count_of(answer.json, R"("issueType":"reused_password")"), 2u);
  EXPECT_EQ(on_disk().password_health.last_local_scan_at, "2025-03-04T05:06:07Z");

  // Only r2's issue is ignored. The next scan still lists it, flagged as ignored, and r1's issue
  // for the same shared password stays unflagged, hence the count of one.
  EXPECT_EQ(
      invoke("ignore_password_health_issue", ignore_args("r2", "password", "reused_password")),
      null());
  answer = invoke("run_local_password_health_scan");
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_NE(
      answer.json.find(R"("id":"r2:password:reused_password:1","issueType":"reused_password")"),
      std::string::npos);
  EXPECT_EQ(count_of(answer.json, R"("ignored":true)"), 1u);
}

TEST_F(HealthDispatch, CancelDuringTheAnalysis) {
  std::vector<InvokeAnswer> inner;
  std::mutex mutex;
  // Runs inside the scan at its first record, so the cancel arrives while the analysis is
  // certainly under way.
  set_health_record_hook([&](std::size_t index) {
    if (index == 0) send("cancel_password_health_scan", inner, mutex);
  });
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_cancelled"));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0], null());
  EXPECT_EQ(on_disk().password_health.last_local_scan_at, "");
  // The cancelled scan left nothing registered: the next one runs.
  set_health_record_hook({});
  EXPECT_TRUE(invoke("run_local_password_health_scan").resolved);
}

TEST_F(HealthDispatch, ASecondScanCancelsTheFirst) {
  std::vector<InvokeAnswer> inner;
  std::mutex mutex;
  std::atomic<int> first_records{0};
  std::atomic<bool> second_started{false};
  set_health_record_hook([&](std::size_t index) {
    if (index != 0) return;
    // The counter is shared by both scans: the first to reach record 0 gets 1, starts the second
    // scan and holds its own worker here. The second scan gets 2 and releases it, so the first
    // goes on only once it has been replaced.
    if (++first_records == 1) {
      send("run_local_password_health_scan", inner, mutex);
      // The deadline turns a second scan that never starts into a failed test instead of a hang.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!second_started && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      second_started = true;
    }
  });
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_cancelled"));
  // The second scan may still be running when the first answers. Waiting makes it safe to read
  // inner without the mutex and keeps the locals alive for its callback.
  app_->wait_for_workers();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(inner[0].resolved) << inner[0].json;
  EXPECT_EQ(on_disk().password_health.last_local_scan_at, "2025-03-04T05:06:07Z");
}

TEST_F(HealthDispatch, LockDuringAndAfterTheAnalysis) {
  std::vector<InvokeAnswer> inner;
  std::mutex mutex;
  set_health_record_hook([&](std::size_t index) {
    if (index == 0) send("lock_vault", inner, mutex);
  });
  // A lock in mid-analysis cancels the scan, so the answer is the cancel text and not the one for
  // a missing vault.
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_cancelled"));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(inner[0].resolved) << inner[0].json;
  EXPECT_FALSE(**app_->vault.session.lock());
}

TEST_F(HealthDispatch, LockAfterTheAnalysisFindsNoVault) {
  std::vector<InvokeAnswer> inner;
  std::mutex mutex;
  // This hook runs after the analysis and before the result is stored, too late to cancel: the
  // store step looks for the vault again and finds none.
  set_health_store_hook([&] { send("lock_vault", inner, mutex); });
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("保险箱未解锁"));
  EXPECT_EQ(on_disk().password_health.last_local_scan_at, "");
}

TEST_F(HealthDispatch, StaleOnAVaultSwitch) {
  // Only the path changes, not the data, and that alone makes the finished result stale.
  set_health_store_hook([&] { open().vault_path = (dir_ / "other.enc").string(); });
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_stale"));
  EXPECT_EQ(open().data.password_health.last_local_scan_at, "");
}

TEST_F(HealthDispatch, StaleOnAnEditSavedInTheSameSecond) {
  // Saved once before the scan: its snapshot carries this second's time.
  ASSERT_EQ(invoke("save_password_health_settings", R"({"stalePasswordDays":60})"), null());
  // Kept to show below that the edit leaves the same timestamp, so updated_at alone could not tell
  // the scan that the vault changed.
  const std::string before = open().data.updated_at;
  ASSERT_EQ(before, kCommandNow);
  std::vector<InvokeAnswer> inner;
  std::mutex mutex;
  set_health_store_hook([&] {
    // Called directly because send has no parameter for a payload. Waiting for the answer ensures
    // the edit is saved before the scan tries to store its time.
    InvokeAnswer answer = invoke_and_wait_answer(*app_, "save_password_health_settings",
                                                 R"({"stalePasswordDays":90})");
    std::lock_guard lock(mutex);
    inner.push_back(std::move(answer));
  });
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_stale"));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0], null());
  // The clock stands still: the edit left the same updated_at behind.
  EXPECT_EQ(open().data.updated_at, before);
  EXPECT_EQ(on_disk().password_health.last_local_scan_at, "");
  // The edit made during the scan survives; the stale scan wrote nothing over it.
  EXPECT_EQ(on_disk().password_health.stale_password_days, 90u);
}

TEST_F(HealthDispatch, AnAnalysisThatThrowsFailsAndLeavesNothingBehind) {
  set_health_record_hook([](std::size_t) { throw std::runtime_error("broken"); });
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_failed"));
  EXPECT_EQ(on_disk().password_health.last_local_scan_at, "");
  // Without this the next scan would throw again. Its success shows that the failed one left
  // nothing registered.
  set_health_record_hook({});
  EXPECT_TRUE(invoke("run_local_password_health_scan").resolved);
}

TEST_F(HealthDispatch, PoisonedRuntime) {
  // With the scan state poisoned a scan is refused with its own error, while a cancel still
  // answers null.
  app_->health.poison_for_test();
  EXPECT_EQ(invoke("run_local_password_health_scan"), rejected("health_scan_state_unavailable"));
  EXPECT_EQ(invoke("cancel_password_health_scan"), null());
}

}  // namespace
}  // namespace quillmar::testing
