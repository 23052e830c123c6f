// Spending a fill grant: the login answered for the page's form, one field
// put on the clipboard, and the delayed clearing of that clipboard.
#include "browser_integration/autofill/fill_copy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser_integration/autofill/fill_grants.h"
#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/state/bridge_state.h"
#include "browser_paths_support.h"
#include "common/json/value.h"
#include "document/elements.h"
#include "file_support.h"
#include "storage/vault_state.h"

namespace quillmar {
namespace {
using quillmar::testing::BrowserPathsTest;
using quillmar::testing::write_file;

// Drives the fill and copy handlers against an in-memory vault, grant store and clipboard, with a
// clock, a task queue and a sleep log that the tests control. A typical test opens a vault, issues
// a grant, spends it through one handler, and compares the answer flattened to one string. It then
// spends the same grant again to show that the first attempt used it up, even when that attempt
// was refused. Clearing tasks are queued and not started, so a test decides when a clearing runs
// and what happens to the clipboard before it does. The last group calls the clearing routine
// directly to pin down its comparison, its retries and its sleeps.
constexpr const char* kFillCopyPage = "https://example.com/login";

// The shell's clipboard in memory, with switches for its failures.
class FillCopyShell : public BridgeShell {
 public:
  void show_main_window() override {}
  // The attempt is counted before the failure switches are looked at, so writes includes failed
  // calls. A failed call leaves the clipboard text as it was.
  Status write_clipboard_text(std::string_view text) override {
    ++writes;
    // With failing_writes at 2, two calls fail and bring it to 0, and the third succeeds. The test
    // for a positive value keeps the counter from running below zero, and a negative one never
    // causes a failure by itself.
    if (fail_writes || (failing_writes > 0 && failing_writes-- > 0)) return fail("clipboard busy");
    clipboard = std::string(text);
    return {};
  }
  Status emit_event(std::string_view, std::string_view) override { return {}; }
  Result<std::optional<std::string>> read_clipboard_text() override {
    ++reads;
    if (fail_reads || (failing_reads > 0 && failing_reads-- > 0)) {
      return fail("clipboard unreadable");
    }
    // An empty optional is a successful read of a clipboard that holds no text, which differs both
    // from a failed read and from an empty string.
    return clipboard;
  }

  std::optional<std::string> clipboard;
  bool fail_writes = false;
  bool fail_reads = false;
  // The next so many calls fail, as while the shell's thread is busy.
  int failing_writes = 0;
  // Counts down like failing_writes, one for each failed read, while fail_reads makes reads fail
  // without end.
  int failing_reads = 0;
  int writes = 0;
  int reads = 0;
};

Record fill_copy_record(std::string id, RecordFields fields) {
  Record record;
  record.id = std::move(id);
  record.fields = std::move(fields);
  return record;
}

Record fill_copy_login(std::string id = "rec-1") {
  return fill_copy_record(
      std::move(id),
      {{"url", "https://example.com/"}, {"username", "alice"}, {"password", "s3cret"}});
}

// Joins both kinds of result into one comparable string: a refusal gives its bare error text, a
// success gives the status, a space and the payload as JSON. Expected strings therefore have to
// list the payload members in the serializer's order, as in autoSubmit, expiresAt, password,
// username.
std::string fill_copy_outcome(const Result<BridgeAnswer>& answer) {
  if (!answer) return answer.error();
  return answer->status + " " + json::to_text(answer->payload);
}

class FillCopyTest : public BrowserPathsTest {
 protected:
  // Services refer to the fixture's own vault and bridge by address, so a change a test makes to
  // either is seen by the next handler call without wiring it up again.
  void SetUp() override {
    BrowserPathsTest::SetUp();
    shell_ = std::make_shared<FillCopyShell>();
    services_.vault = &vault_;
    services_.bridge = &bridge_;
    services_.paths = paths_;
    // The clock reads now_ at the time of the call, so a test can move time between issuing a
    // grant and spending it.
    services_.now_seconds = [this] { return now_; };
    // From here the shell has two owners, the fixture and the services.
    // ClearingHoldsItsOwnShellHandle depends on releasing both.
    services_.shell = shell_;
    // Tasks are stored in start order and run only when a test calls them, which makes tasks_[n]
    // the clearing of the n-th copy since the list was last emptied.
    services_.start_task = [this](std::function<void()> task) {
      tasks_.push_back(std::move(task));
    };
    // Records the requested seconds and returns at once, so a 30-second delay costs the tests no
    // time.
    services_.sleep_seconds = [this](std::int64_t seconds) { sleeps_.push_back(seconds); };
  }

  // Replaces the whole unlocked vault, including records left from an earlier call. Grants live in
  // bridge_ and survive this, which lets a test issue a grant, swap the vault and then spend it.
  // The session lock is released on return, before a handler is run.
  void open_vault(std::vector<Record> records, bool ui_locked = false) {
    auto guard = vault_.session.lock();
    ASSERT_TRUE(guard);
    **guard = UnlockedVault{};
    (**guard)->data.records = std::move(records);
    (**guard)->ui_locked = ui_locked;
  }
  // Changes the records of a vault that is already open, to mimic an edit made between the grant
  // and its use. It needs an earlier open_vault, since there is no record list while the session
  // is empty.
  void edit_records(const std::function<void(std::vector<Record>&)>& edit) {
    auto guard = vault_.session.lock();
    ASSERT_TRUE(guard && **guard);
    edit((**guard)->data.records);
  }
  void store_preferences(std::string_view bytes) {
    std::filesystem::create_directories(browser_integration_dir(paths_));
    write_file(registration_config_path(paths_), bytes);
  }

  // Issues a grant straight into the bridge's store and returns its id. Only the record id is
  // filled in, so no field values come from here; the handlers find them in the vault. The store's
  // lock ends with this function, before the id is spent.
  std::string grant(const std::string& record_id = "rec-1", std::string_view risk = "normal") {
    Record record;
    record.id = record_id;
    auto grants = bridge_.fill_grants.lock();
    return issue_fill_grant(**grants, record, request("request_fill", "null"),
                            "https://example.com", risk, now_);
  }

  // Grants and their later use both build their request here, so extension, tab, frame and address
  // agree and cannot be the cause of a refusal.
  BrowserRequest request(std::string kind, std::string payload) const {
    BrowserRequest r;
    r.message_type = std::move(kind);
    r.extension_id = std::string(32, 'a');
    r.tab_id = 4;
    r.frame_id = 0;
    r.normalized_url = kFillCopyPage;
    r.payload = std::move(payload);
    return r;
  }

  // `extra` is more members of the payload object, each with a leading comma.
  Result<BridgeAnswer> run(const char* kind, const std::string& grant_id,
                           const std::string& extra = "") {
    // Pasted together as text: grant id g1 with the extra ,"field":"password" becomes
    // {"grantId":"g1","field":"password"}. Raw text lets a row pass values of the wrong JSON type.
    const BrowserRequest r = request(kind, R"({"grantId":")" + grant_id + "\"" + extra + "}");
    auto page = verify_request_context(r);
    EXPECT_TRUE(page);
    // Any kind other than copy_field goes to the fill handler, so a misspelt kind would test
    // filling.
    return std::string_view(kind) == "copy_field" ? handle_copy_field(services_, r, *page)
                                                  : handle_request_fill(services_, r, *page);
  }
  std::string fill(const std::string& grant_id, const std::string& extra = "") {
    return fill_copy_outcome(run("request_fill", grant_id, extra));
  }
  std::string copy(const std::string& grant_id, const std::string& extra) {
    return fill_copy_outcome(run("copy_field", grant_id, extra));
  }

  VaultState vault_;
  BrowserBridgeState bridge_;
  std::shared_ptr<FillCopyShell> shell_;
  BridgeServices services_;
  // Grants are issued at this time unless a test changes it, and a fill answered at 1000 carries
  // expiresAt 1005.
  std::int64_t now_ = 1000;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::int64_t> sleeps_;
};

TEST_F(FillCopyTest, FillAnswersTheRecordsLogin) {
  open_vault({fill_copy_login()});
  EXPECT_EQ(fill(grant()),
            R"(fill_authorized {"autoSubmit":false,"expiresAt":1005,"password":"s3cret",)"
            R"("username":"alice"})");
  // The answer's own time, whatever the grant's: a clock before 1970 counts as 0.
  const std::string early = grant();
  // The clock now stands before the time of the grant, which is still accepted. The answer's
  // expiry is 0 + 5 = 5, not 1005 and not -35.
  now_ = -40;
  EXPECT_EQ(fill(early), R"(fill_authorized {"autoSubmit":false,"expiresAt":5,"password":"s3cret",)"
                         R"("username":"alice"})");
  EXPECT_EQ(fill(early), "grant_invalid_or_used");
}

// An empty value counts as absent, so the search moves on to the next key: the second row skips
// the empty username and takes email ahead of account. When no key has a value, the fill still
// succeeds with an empty string, unlike a copy, which refuses one.
TEST_F(FillCopyTest, FillTakesTheFirstNonEmptyValueAndAllowsEmptyOnes) {
  struct Row {
    RecordFields fields;
    const char* username;
    const char* password;
  };
  const Row rows[] = {
      {{{"email", "a@example.com"}, {"password", "p"}}, "a@example.com", "p"},
      {{{"username", ""}, {"email", "e"}, {"account", "acc"}}, "e", ""},
      {{{"account", "acc"}, {"secret", "s"}, {"api_secret", "k"}}, "acc", "s"},
      {{{"password", ""}, {"api_secret", "k"}}, "", "k"},
      {{}, "", ""},
  };
  for (const Row& row : rows) {
    auto fields = row.fields;
    // The rows leave out the address. Giving them the page's own host keeps the record's match
    // with the page from deciding the outcome.
    fields["url"] = "https://example.com/";
    open_vault({fill_copy_record("rec-1", fields)});
    auto answer = run("request_fill", grant());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->payload["username"], row.username);
    EXPECT_EQ(answer->payload["password"], row.password);
  }
}

// Only the JSON value true confirms. The string "true", the number 1 and the list [true] are
// treated like a missing confirmation, and a normal grant is filled even with an explicit false.
TEST_F(FillCopyTest, FillNeedsTheJsonTrueForARiskyGrant) {
  struct Row {
    const char* risk;
    const char* extra;
    bool filled;
  };
  const Row rows[] = {
      {"normal", "", true},
      {"normal", R"(,"riskConfirmed":false)", true},
      {"confirm", R"(,"riskConfirmed":true)", true},
      {"high", R"(,"riskConfirmed":true)", true},
      {"confirm", "", false},
      {"confirm", R"(,"riskConfirmed":"true")", false},
      {"confirm", R"(,"riskConfirmed":1)", false},
      {"high", R"(,"riskConfirmed":false)", false},
      {"high", R"(,"riskConfirmed":null)", false},
      {"high", R"(,"riskConfirmed":[true])", false},
  };
  open_vault({fill_copy_login()});
  for (const Row& row : rows) {
    const std::string id = grant("rec-1", row.risk);
    const std::string outcome = fill(id, row.extra);
    if (row.filled) {
      EXPECT_TRUE(outcome.starts_with("fill_authorized ")) << row.risk << row.extra << outcome;
    } else {
      EXPECT_EQ(outcome, "risk_confirmation_required") << row.risk << row.extra;
    }
    // Repeated with a proper confirmation, so the refusal can only come from the grant. A user who
    // confirms late needs a new grant.
    EXPECT_EQ(fill(id, R"(,"riskConfirmed":true)"), "grant_invalid_or_used") << row.risk;
  }
}

// A blank or non-string target counts as none and does not block the fill. Otherwise scheme, host
// and port must all match the page: upper case and an explicit :443 are equal to the page's
// origin, while http, port 8443 and a subdomain are not. Text that cannot be read as an allowed
// address fails with its own code.
TEST_F(FillCopyTest, FillChecksTheFormsTargetBeforeTheRisk) {
  struct Row {
    const char* action;  // the member's JSON value, or nullptr for none
    const char* risk;
    const char* outcome;  // an error code, or "ok"
  };
  const Row rows[] = {
      {nullptr, "normal", "ok"},
      {R"("")", "normal", "ok"},
      {R"(" \t ")", "normal", "ok"},
      {"5", "normal", "ok"},
      {"null", "normal", "ok"},
      {R"({"origin":"https://other.example"})", "normal", "ok"},
      {R"("https://example.com/session/new?x=1")", "normal", "ok"},
      {R"("HTTPS://EXAMPLE.COM:443")", "normal", "ok"},
      {R"("https://other.example/post")", "normal", "cross_origin_form_action_blocked"},
      {R"("http://example.com/post")", "normal", "cross_origin_form_action_blocked"},
      {R"("https://example.com:8443/post")", "normal", "cross_origin_form_action_blocked"},
      {R"("https://login.example.com/")", "normal", "cross_origin_form_action_blocked"},
      // Refused for the target even when the user confirmed the risk.
      {R"("https://other.example/post")", "confirm", "cross_origin_form_action_blocked"},
      {R"("not an address")", "normal", "url_invalid"},
      {R"("ftp://example.com/")", "normal", "url_scheme_not_allowed"},
      {R"("https://other.example/post")", "high", "cross_origin_form_action_blocked"},
  };
  open_vault({fill_copy_login()});
  for (const Row& row : rows) {
    std::string extra = R"(,"riskConfirmed":true)";
    // Without confirmation this row would end in risk_confirmation_required if the risk were
    // checked first. Getting the cross-origin code instead proves the order.
    if (std::string_view(row.risk) == "high") extra.clear();  // the target is checked first
    if (row.action != nullptr) extra += std::string(R"(,"actionOrigin":)") + row.action;
    const std::string id = grant("rec-1", row.risk);
    const std::string outcome = fill(id, extra);
    if (std::string_view(row.outcome) == "ok") {
      EXPECT_TRUE(outcome.starts_with("fill_authorized ")) << extra << " " << outcome;
    } else {
      EXPECT_EQ(outcome, row.outcome) << extra;
    }
    EXPECT_EQ(fill(id), "grant_invalid_or_used") << extra;
  }
}

// A grant does not freeze the record it was issued for. Both handlers look the record up again and
// match it with the page again, so an edit made after the grant takes effect.
TEST_F(FillCopyTest, TheRecordIsCheckedAgainAfterTheGrant) {
  struct Row {
    const char* what;
    std::function<void(std::vector<Record>&)> edit;
    const char* outcome;
  };
  const Row rows[] = {
      {"removed", [](std::vector<Record>& records) { records.clear(); }, "record_not_found"},
      {"id changed", [](std::vector<Record>& records) { records[0].id = "rec-2"; },
       "record_not_found"},
      {"address moved",
       [](std::vector<Record>& records) { records[0].fields["url"] = "https://other.example/"; },
       "domain_mismatch"},
      {"never matches",
       [](std::vector<Record>& records) {
         records[0].fields["browser_match_mode"] = "never_match";
       },
       "domain_mismatch"},
  };
  for (const char* kind : {"request_fill", "copy_field"}) {
    for (const Row& row : rows) {
      open_vault({fill_copy_login()});
      const std::string id = grant();
      edit_records(row.edit);
      // The field member is there for copy_field, which needs it; request_fill gives the same
      // outcomes with it present.
      EXPECT_EQ(fill_copy_outcome(run(kind, id, R"(,"field":"password")")), row.outcome)
          << kind << " " << row.what;
      // Puts the original record back, so the second refusal is due to the spent grant and not to
      // the edit.
      open_vault({fill_copy_login()});
      EXPECT_EQ(fill_copy_outcome(run(kind, id, R"(,"field":"password")")), "grant_invalid_or_used")
          << kind << " " << row.what;
    }
  }
  EXPECT_EQ(shell_->writes, 0);
}

TEST_F(FillCopyTest, NoVisibleVaultIsRefusedAndStillSpendsTheGrant) {
  for (const char* kind : {"request_fill", "copy_field"}) {
    {
      // Empties the session, which is the locked state. The surrounding block ends the lock before
      // the grant is issued and the handler runs.
      auto guard = vault_.session.lock();
      ASSERT_TRUE(guard);
      **guard = std::nullopt;
    }
    std::string id = grant();
    // The vault's refusals are user-facing texts, not codes. This one says that the vault is not
    // unlocked, the one below that the application's interface is locked.
    EXPECT_EQ(fill_copy_outcome(run(kind, id, R"(,"field":"username")")), "保险箱未解锁") << kind;
    open_vault({fill_copy_login()});
    EXPECT_EQ(fill_copy_outcome(run(kind, id, R"(,"field":"username")")), "grant_invalid_or_used")
        << kind;

    // Here the records are loaded and only the interface is locked. That is refused as well, so
    // having data in memory is not enough.
    open_vault({fill_copy_login()}, /*ui_locked=*/true);
    id = grant();
    EXPECT_EQ(fill_copy_outcome(run(kind, id, R"(,"field":"username")")), "应用界面已锁定") << kind;
    open_vault({fill_copy_login()});
    EXPECT_EQ(fill_copy_outcome(run(kind, id, R"(,"field":"username")")), "grant_invalid_or_used")
        << kind;
  }
  EXPECT_EQ(shell_->writes, 0);
  EXPECT_TRUE(tasks_.empty());
}

TEST_F(FillCopyTest, GrantRefusalsComeFirst) {
  open_vault({fill_copy_login()});
  for (const char* kind : {"request_fill", "copy_field"}) {
    // The run helper always writes a grantId, so the request without one is built by hand and
    // needs its page origin from here.
    auto page = normalize_origin(kFillCopyPage);
    ASSERT_TRUE(page);
    // "Password" with a capital is no valid copy field, yet the answer is grant_missing, which
    // shows that the grant is examined before the field.
    const BrowserRequest r = request(kind, R"({"field":"Password"})");
    const auto answer = std::string_view(kind) == "copy_field"
                            ? handle_copy_field(services_, r, *page)
                            : handle_request_fill(services_, r, *page);
    EXPECT_EQ(fill_copy_outcome(answer), "grant_missing") << kind;
    EXPECT_EQ(fill_copy_outcome(run(kind, "unknown", R"(,"field":"password")")),
              "grant_invalid_or_used")
        << kind;
  }
}

// Copies use the same fallback keys as fills: the second record has neither username nor password,
// so its email and api_secret are copied. The answer names the field that was asked for, not the
// key that supplied it, and does not contain the value.
TEST_F(FillCopyTest, CopyPutsTheFieldOnTheClipboard) {
  open_vault({fill_copy_login(), fill_copy_record("rec-2", {{"url", "https://example.com/"},
                                                            {"email", "b@example.com"},
                                                            {"api_secret", "key-2"}})});
  EXPECT_EQ(copy(grant(), R"(,"field":"password")"),
            R"(clipboard_copied {"clearAfterSeconds":30,"field":"password"})");
  EXPECT_EQ(shell_->clipboard, "s3cret");
  EXPECT_EQ(copy(grant("rec-2"), R"(,"field":"username")"),
            R"(clipboard_copied {"clearAfterSeconds":30,"field":"username"})");
  EXPECT_EQ(shell_->clipboard, "b@example.com");
  // No risk check for copies: a risky grant copies without confirmation.
  EXPECT_EQ(copy(grant("rec-2", "high"), R"(,"field":"password","riskConfirmed":false)"),
            R"(clipboard_copied {"clearAfterSeconds":30,"field":"password"})");
  EXPECT_EQ(shell_->clipboard, "key-2");
  // One clearing was queued for each of the three copies, and none has run, so the clipboard
  // checks above see the copied text.
  EXPECT_EQ(tasks_.size(), 3u);
  EXPECT_TRUE(sleeps_.empty());  // nothing waits before the answer
}

// A field that is absent or not a string is reported as missing, while a string other than the
// accepted names is invalid. The comparison is exact: case and a trailing space matter, and the
// empty string is invalid, not missing. The record key email is refused although a username copy
// may fall back to it.
TEST_F(FillCopyTest, CopyRefusalsLeaveTheClipboardAndSpendTheGrant) {
  struct Row {
    const char* extra;
    const char* outcome;
  };
  const Row rows[] = {
      {"", "copy_field_missing"},
      {R"(,"field":5)", "copy_field_missing"},
      {R"(,"field":null)", "copy_field_missing"},
      {R"(,"field":["password"])", "copy_field_missing"},
      {R"(,"field":"Password")", "copy_field_invalid"},
      {R"(,"field":"email")", "copy_field_invalid"},
      {R"(,"field":"")", "copy_field_invalid"},
      {R"(,"field":"password ")", "copy_field_invalid"},
  };
  open_vault({fill_copy_login()});
  shell_->clipboard = "before";
  for (const Row& row : rows) {
    const std::string id = grant();
    EXPECT_EQ(copy(id, row.extra), row.outcome) << row.extra;
    EXPECT_EQ(copy(id, R"(,"field":"password")"), "grant_invalid_or_used") << row.extra;
  }
  EXPECT_EQ(shell_->clipboard, "before");
  EXPECT_EQ(shell_->writes, 0);
  EXPECT_TRUE(tasks_.empty());
}

// The two failures stop at different points. An empty value is refused before the shell is called,
// so writes stays 0. A failed write does reach the shell but changes nothing there. Neither leaves
// anything to clear, so no task may be queued that could later touch the user's text.
TEST_F(FillCopyTest, CopyOfAnEmptyValueOrAFailedWriteStartsNoClearing) {
  open_vault({fill_copy_login(), fill_copy_record("rec-2", {{"url", "https://example.com/"},
                                                            {"username", "bob"},
                                                            {"password", ""},
                                                            {"note", "not a password key"}})});
  shell_->clipboard = "before";
  std::string id = grant("rec-2");
  EXPECT_EQ(copy(id, R"(,"field":"password")"), "copy_value_empty");
  EXPECT_EQ(copy(id, R"(,"field":"username")"), "grant_invalid_or_used");
  EXPECT_EQ(shell_->writes, 0);

  shell_->fail_writes = true;
  id = grant();
  EXPECT_EQ(copy(id, R"(,"field":"password")"), "clipboard_write_failed");
  EXPECT_EQ(copy(id, R"(,"field":"password")"), "grant_invalid_or_used");
  EXPECT_EQ(shell_->clipboard, "before");
  EXPECT_TRUE(tasks_.empty());
}

TEST_F(FillCopyTest, ClearingDelayComesFromTheSettingsFileAtCopyTime) {
  struct Row {
    const char* file;  // nullptr: no file
    std::int64_t delay;
  };
  // Produces the file through the configuration's own writer, so the valid rows keep up with its
  // format.
  const auto stored = [](std::uint16_t seconds) {
    RegistrationConfig config;
    config.preferences.clipboard_clear_seconds = seconds;
    return config.write_json_pretty();
  };
  // The rows keep bare pointers into these strings, so they must be named objects that outlive the
  // table.
  const std::string ten = stored(10);
  const std::string sixty = stored(60);
  // No file, a truncated file and a value of the wrong type all give 30 seconds. Broken settings
  // neither fail the copy nor switch the clearing off.
  const Row rows[] = {
      {ten.c_str(), 10},
      {sixty.c_str(), 60},
      {nullptr, 30},
      {"{\"chrome_extension_id\": ", 30},
      {R"({"preferences":{"clipboard_clear_seconds":"ten"}})", 30},
  };
  open_vault({fill_copy_login()});
  for (const Row& row : rows) {
    // Removes the previous row's file; otherwise the row without a file would read the one before
    // it.
    std::filesystem::remove_all(browser_integration_dir(paths_));
    if (row.file != nullptr) store_preferences(row.file);
    // Both lists are emptied per row, so tasks_[0] and the single recorded sleep belong to this
    // copy.
    tasks_.clear();
    sleeps_.clear();
    EXPECT_EQ(copy(grant(), R"(,"field":"password")"), R"(clipboard_copied {"clearAfterSeconds":)" +
                                                           std::to_string(row.delay) +
                                                           R"(,"field":"password"})")
        << (row.file ? row.file : "no file");
    ASSERT_EQ(tasks_.size(), 1u);
    tasks_[0]();
    // The delay that was announced in the answer is also the one the task waits, and no further
    // sleep follows when the clipboard answers at once.
    EXPECT_EQ(sleeps_, std::vector<std::int64_t>{row.delay});
    EXPECT_EQ(shell_->clipboard, "");
  }
}

TEST_F(FillCopyTest, ClearingTakesBackOnlyTheCopiedText) {
  open_vault({fill_copy_login()});
  // Copied, then replaced by the user before the clearing runs.
  ASSERT_TRUE(run("copy_field", grant(), R"(,"field":"password")"));
  shell_->clipboard = "the user's own text";
  // Runs the clearing in place. It finds different text and leaves it, since that text belongs to
  // the user.
  tasks_.back()();
  EXPECT_EQ(shell_->clipboard, "the user's own text");

  // Two copies of the same password: the first clearing empties the
  // clipboard, the second finds the empty text and leaves it.
  ASSERT_TRUE(run("copy_field", grant(), R"(,"field":"password")"));
  ASSERT_TRUE(run("copy_field", grant(), R"(,"field":"password")"));
  // Taken after both copies, so later differences count only what the clearings write. Task 0
  // belonged to the first copy, so these two are tasks 1 and 2.
  const int writes = shell_->writes;
  tasks_[1]();
  EXPECT_EQ(shell_->clipboard, "");
  EXPECT_EQ(shell_->writes, writes + 1);
  // The clipboard now holds an empty string, which no longer equals the password, so this clearing
  // writes nothing.
  tasks_[2]();
  EXPECT_EQ(shell_->writes, writes + 1);
}

// The clearing runs in the calling thread here, without a copy before it. Each attempt reads the
// clipboard again before writing, so text placed there during the retries is not overwritten. Two
// failed reads mean 3 reads and 2 sleeps; three failed writes mean 4 reads and 3 sleeps. With a
// delay of 30 the retries stop after 30 more seconds, giving 31 reads.
TEST(FillCopyClearing, ComparesByteForByteAndRetriesAnUnreachableClipboard) {
  struct Row {
    std::optional<std::string> clipboard;
    int failing_reads;   // -1: every read fails
    int failing_writes;  // -1: every write fails
    std::optional<std::string> after;
    int reads;
    std::size_t retries;  // one-second sleeps after the delay
  };
  const Row rows[] = {
      {"s3cret", 0, 0, "", 1, 0},
      {"s3cret ", 0, 0, "s3cret ", 1, 0},
      {"S3cret", 0, 0, "S3cret", 1, 0},
      {"s3cre", 0, 0, "s3cre", 1, 0},
      {"", 0, 0, "", 1, 0},
      {std::nullopt, 0, 0, std::nullopt, 1, 0},  // no text on the clipboard
      // The shell's thread was busy: asked again until it answers.
      {"s3cret", 2, 0, "", 3, 2},
      {"s3cret", 0, 3, "", 4, 3},
      // Never reachable: given up once the delay has passed again.
      {"s3cret", -1, 0, "s3cret", 31, 30},
      {"s3cret", 0, -1, "s3cret", 31, 30},
  };
  for (const Row& row : rows) {
    auto shell = std::make_shared<FillCopyShell>();
    shell->clipboard = row.clipboard;
    // A row's -1 sets the permanent switch. The same -1 also lands in the counter, where it has no
    // effect because only positive counts cause failures.
    shell->fail_reads = row.failing_reads < 0;
    shell->failing_reads = row.failing_reads;
    shell->fail_writes = row.failing_writes < 0;
    shell->failing_writes = row.failing_writes;
    std::vector<std::int64_t> sleeps;
    BridgeServices services;
    services.shell = shell;
    services.sleep_seconds = [&](std::int64_t s) { sleeps.push_back(s); };
    clear_clipboard_if_unchanged(services, SecretString("s3cret"), 30);
    const auto label = row.clipboard.value_or("(none)") + " " + std::to_string(row.failing_reads) +
                       " " + std::to_string(row.failing_writes);
    EXPECT_EQ(shell->clipboard, row.after) << label;
    // The expected log is the full delay once, then a 1 for each retry, such as 30, 1, 1 for two
    // busy reads.
    std::vector<std::int64_t> want{30};
    want.insert(want.end(), row.retries, 1);
    EXPECT_EQ(sleeps, want) << label;
    EXPECT_EQ(shell->reads, row.reads) << label;
  }
}

// With a delay of 0 the sleep function is not called at all, not even with 0 seconds, and the
// first attempt already clears the text.
TEST(FillCopyClearing, ZeroDelayChecksAtOnceWithoutSleeping) {
  auto shell = std::make_shared<FillCopyShell>();
  shell->clipboard = "s3cret";
  bool slept = false;
  BridgeServices services;
  services.shell = shell;
  services.sleep_seconds = [&](std::int64_t) { slept = true; };
  clear_clipboard_if_unchanged(services, SecretString("s3cret"), 0);
  EXPECT_FALSE(slept);
  EXPECT_EQ(shell->clipboard, "");
}

TEST_F(FillCopyTest, ClearingHoldsItsOwnShellHandle) {
  open_vault({fill_copy_login()});
  ASSERT_TRUE(run("copy_field", grant(), R"(,"field":"password")"));
  ASSERT_EQ(tasks_.size(), 1u);
  // The application lets go of its services and its shell before the delay
  // is over; the task still reaches a live shell object.
  std::weak_ptr<FillCopyShell> watched = shell_;
  // Drops the shell reference held by the services, and the next line drops the fixture's own.
  // What is still alive after that is held by the queued task.
  services_ = BridgeServices{};
  shell_.reset();
  ASSERT_FALSE(watched.expired());
  // Moving the task out and emptying the list leaves this variable as the task's only holder, so
  // the release below really destroys what it captured.
  auto task = std::move(tasks_[0]);
  tasks_.clear();
  task();
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(watched.lock()->clipboard, "");
  // Destroying the task frees the shell, which shows that the task held the last reference and
  // that nothing keeps the shell alive in a cycle.
  task = nullptr;
  EXPECT_TRUE(watched.expired());
}

// If no clearing can be started, the password must not stay on the clipboard without an end, so
// the copy is undone and reported as failed.
TEST_F(FillCopyTest, ACopyWhoseClearingCannotStartIsTakenBack) {
  open_vault({fill_copy_login()});
  shell_->clipboard = "before";
  services_.start_task = [](std::function<void()>) { throw std::runtime_error("no thread"); };
  const std::string id = grant();
  EXPECT_EQ(copy(id, R"(,"field":"password")"), "clipboard_write_failed");
  // The password was written over "before" and then cleared at once. The earlier text is not
  // restored, so an empty clipboard is the expected result.
  EXPECT_EQ(shell_->clipboard, "");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(copy(id, R"(,"field":"password")"), "grant_invalid_or_used");
}

}  // namespace
}  // namespace quillmar
