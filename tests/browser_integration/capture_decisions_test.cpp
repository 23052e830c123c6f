// The user's decision on a capture proposal, against an open vault on disk
// whose saves go through the real save path.
#include "browser_integration/capture/capture_decisions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser_integration/registration/commands.h"
#include "browser_integration/state/bridge_state.h"
#include "document/catalog.h"
#include "storage/session_support.h"
#include "storage/vault_state.h"

namespace quillmar::testing {
namespace {

// now_rfc3339 under SessionTest's clock.
constexpr std::string_view kDecisionNow = "2025-03-04T05:06:07Z";
// Differs from kDecisionNow, so a test can tell a renewed time from one left alone.
constexpr std::string_view kDecisionEarlier = "2024-01-01T00:00:00Z";
constexpr const char* kDecisionId = "cap-1";

// The exception leaves the block while the lock is held, so the holder is destroyed by unwinding
// and the part counts as poisoned. The throw is caught here, and later calls to lock() on the part
// give no access.
template <class T>
void poison_decision_part(Guarded<T>& part) {
  try {
    auto held = part.lock();
    throw std::runtime_error("holder unwinds");
  } catch (const std::runtime_error&) {
  }
}

// Folds both outcomes into one string, so a table can list "null" for success beside the error
// codes.
std::string decision_answer(const Status& status) { return status ? "null" : status.error(); }

// Each test puts a proposal into the bridge state, calls decide, and then looks at three places:
// the proposal, the records in memory, and the file on disk. Memory and disk are checked apart
// because a failed save leaves them different.
class CaptureDecisions : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    paths_.data_dir = dir_ / "data";
    paths_.home = dir_ / "home";
    open_world("vault");
  }

  // A fresh bridge state and a fresh vault in its own folder: the default
  // categories and templates, and a login for example.com and one for
  // other.example, both of user "admin".
  void open_world(const std::string& folder) {
    // Replacing both states drops all that an earlier case did to them, a poisoned lock included.
    // paths_ is not replaced, so saved preferences outlive a call.
    vault_ = std::make_unique<VaultState>();
    bridge_ = std::make_unique<BrowserBridgeState>();
    folder_ = folder;
    fs::create_directories(dir_ / folder);
    path_ = dir_ / folder / "vault.enc";
    VaultData start = sample_data("vault-" + folder);
    start.categories = default_categories();
    start.templates = system_templates();
    // Both ids must be known before the records are built, since stored_login copies them into
    // each record.
    website_template_ = website_template_id(start.templates);
    website_category_ = website_category_id(start.categories);
    start.records = {stored_login("rec-site", "https://example.com/", "old-pass"),
                     stored_login("rec-other", "https://other.example/", "other-pass")};
    **vault_->session.lock() = open_vault(path_, std::move(start));
  }

  Record stored_login(std::string id, std::string url, std::string password) {
    Record record = Record::make_default();
    record.id = std::move(id);
    record.category_id = website_category_;
    record.template_id = website_template_;
    record.title = "Stored";
    record.fields = {{"url", std::move(url)}, {"username", "admin"}, {"password", password}};
    record.created_at = std::string(kDecisionEarlier);
    record.updated_at = record.created_at;
    // Provenance "manual" with the earlier time, so that a captured login ("browser_capture") or a
    // renewed secret time stands out.
    record.field_security_metadata["password"] = {std::string(kDecisionEarlier),
                                                  std::string(kDecisionEarlier), "", "manual"};
    return record;
  }

  PendingCapture save_proposal() const {
    PendingCapture capture;
    capture.capture_id = kDecisionId;
    capture.operation = "propose_save";
    capture.extension_id = std::string(32, 'a');
    capture.origin = "https://example.com";
    capture.username = SecretString("alice");
    capture.password = SecretString("new-pass");
    // Padded with a space, an ideographic space and a tab, so trimming has to handle more than
    // ASCII blanks.
    capture.title = " \u3000Example login\t";
    capture.url = "https://example.com/login";
    capture.tab_id = 7;
    capture.expires_at = now_ + kCaptureLifetimeSeconds;
    return capture;
  }

  // Starts from the save proposal and so keeps its capture id; proposing it replaces a save
  // proposal already in the map. The user name is the one stored in rec-site. Passing nullopt
  // gives an update that names no record.
  PendingCapture update_proposal(std::optional<std::string> record_id = "rec-site") const {
    PendingCapture capture = save_proposal();
    capture.operation = "propose_update";
    capture.username = SecretString("admin");
    capture.record_id = std::move(record_id);
    return capture;
  }

  void propose(PendingCapture capture) {
    auto captures = bridge_->pending_captures.lock();
    ASSERT_TRUE(captures);
    (**captures)[capture.capture_id] = std::move(capture);
  }

  // The lock is released once the reference is returned, so a test can change the proposal and
  // then call decide, which takes the same lock. at() throws when the proposal is gone.
  PendingCapture& proposal() { return (**bridge_->pending_captures.lock()).at(kDecisionId); }

  // The proposal's state, "+secrets" while it still holds a user name or
  // password; "none" when it is gone, "poisoned" when the map cannot be read.
  std::string proposal_after() {
    auto captures = bridge_->pending_captures.lock();
    if (!captures) return "poisoned";
    const auto found = (**captures).find(kDecisionId);
    if (found == (**captures).end()) return "none";
    const PendingCapture& capture = found->second;
    std::string text = capture.state == CaptureState::Pending ? "Pending"
                       : capture.state == CaptureState::Saved ? "Saved"
                                                              : "Rejected";
    // Either secret alone is enough for the suffix, so its absence means that both were emptied.
    if (!capture.username.view().empty() || !capture.password.view().empty()) text += " +secrets";
    return text;
  }

  CaptureDecisionContext context() {
    CaptureDecisionContext context;
    context.vault = vault_.get();
    context.bridge = bridge_.get();
    context.paths = paths_;
    // Reads now_ at the time of the call, through this, so the context follows the fixture's
    // clock.
    context.now_seconds = [this] { return now_; };
    return context;
  }

  std::string decide(bool approve, std::string_view id = kDecisionId) {
    return decision_answer(decide_browser_capture(context(), id, approve));
  }

  // The three dereferences go through the lock result, the guard and the session slot. The vault
  // must therefore be open and its lock not poisoned, which also holds for data() and on_disk().
  UnlockedVault& open() { return ***vault_->session.lock(); }
  VaultData& data() { return open().data; }
  // Takes the key from the open vault, so it cannot be used after close_vault; generation() needs
  // only the path.
  VaultData on_disk() { return data_on_disk(path_, open().vault_key); }
  std::uint64_t generation() { return generation_on_disk(path_); }

  // The result points into records and lives no longer than they do. Tests that pass the records
  // of a temporary on_disk() only compare the pointer with null. A record without a user name is
  // skipped, since at() would throw for it.
  const Record* record_by_username(const std::vector<Record>& records, std::string_view name) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) {
      return record.fields.count("username") && record.fields.at("username") == name;
    });
    return found != records.end() ? &*found : nullptr;
  }

  // The vault's folder moved away, a plain file in its place, until mended:
  // every save in between fails to write the vault file.
  void break_disk() {
    // The rename keeps the real vault file intact under the "-away" name. The plain file then
    // makes path_ unreachable, because its parent is no longer a folder. Call mend_disk before
    // reading the disk again.
    fs::rename(dir_ / folder_, dir_ / (folder_ + "-away"));
    write_file(dir_ / folder_, "not a folder");
  }
  void mend_disk() {
    fs::remove(dir_ / folder_);
    fs::rename(dir_ / (folder_ + "-away"), dir_ / folder_);
  }

  void close_vault() { (**vault_->session.lock()).reset(); }

  BrowserPaths paths_;
  // The clock for expiry, in seconds. Record times come from SessionTest's clock instead, so
  // moving now_ does not change kDecisionNow.
  std::int64_t now_ = 1'700'000'000;
  std::unique_ptr<VaultState> vault_;
  std::unique_ptr<BrowserBridgeState> bridge_;
  std::string folder_;
  fs::path path_;
  std::string website_template_;
  std::string website_category_;
};

TEST_F(CaptureDecisions, EachStepAnswersAndLeavesTheProposal) {
  struct Case {
    const char* name;
    // Runs after the save proposal is in place and the generation is noted, so a row states only
    // how it differs from a plain approval.
    std::function<void()> arrange;
    bool approve;
    const char* answer;
    const char* proposal;  // afterwards
    int records;           // in memory afterwards; -1: no vault to look at
    bool saved;            // the file on disk moved on
  };
  bool broken = false;
  // The rows also fix which check wins. An expired proposal answers capture_expired even with no
  // vault or on a rejection, while one with expires_at equal to now_ is still good. A rejection
  // needs no vault. A bad password or user name rejects the proposal and drops its secrets,
  // whereas a locked vault, a wrong record or a failed save keeps both for another try. States set
  // by hand keep their secrets because a decided proposal is answered without being touched.
  const Case cases[] = {
      {"unknown id", [&] { (**bridge_->pending_captures.lock()).clear(); }, true,
       "capture_not_found", "none", 2, false},
      {"capture lock poisoned", [&] { poison_decision_part(bridge_->pending_captures); }, true,
       "bridge_state_unavailable", "poisoned", 2, false},
      {"expired", [&] { proposal().expires_at = now_ - 1; }, true, "capture_expired",
       "Pending +secrets", 2, false},
      {"expired, no vault",
       [&] {
         // Two faults at once: the answer must name the expiry, not the closed vault.
         proposal().expires_at = now_ - 1;
         close_vault();
       },
       true, "capture_expired", "Pending +secrets", -1, false},
      {"expired, rejected", [&] { proposal().expires_at = now_ - 1; }, false, "capture_expired",
       "Pending +secrets", 2, false},
      {"expiring this second", [&] { proposal().expires_at = now_; }, true, "null", "Saved", 3,
       true},
      {"already saved", [&] { proposal().state = CaptureState::Saved; }, true, "null",
       "Saved +secrets", 2, false},
      {"already rejected", [&] { proposal().state = CaptureState::Rejected; }, true, "null",
       "Rejected +secrets", 2, false},
      {"rejected", [] {}, false, "null", "Rejected", 2, false},
      {"rejected while locked", [&] { close_vault(); }, false, "null", "Rejected", -1, false},
      {"empty password", [&] { proposal().password = SecretString(""); }, true, "password_missing",
       "Rejected", 2, false},
      {"blank user name of a new login", [&] { proposal().username = SecretString(" \u3000\t"); },
       true, "username_missing", "Rejected", 2, false},
      {"empty password of an update",
       [&] {
         // Propose first, then edit: the new proposal replaces the whole entry, so an earlier edit
         // would be lost.
         propose(update_proposal());
         proposal().password = SecretString("");
       },
       true, "password_missing", "Rejected", 2, false},
      {"blank user name of an update",
       [&] {
         // An update finds its record by id and leaves the stored user name alone, so a blank one
         // is no obstacle, unlike for a new login.
         propose(update_proposal());
         proposal().username = SecretString(" ");
       },
       true, "null", "Saved", 2, true},
      {"no vault", [&] { close_vault(); }, true, "保险箱未解锁", "Pending +secrets", -1, false},
      {"session lock poisoned", [&] { poison_decision_part(vault_->session); }, true,
       "保险箱未解锁", "Pending +secrets", -1, false},
      {"app lock up", [&] { open().ui_locked = true; }, true, "应用界面已锁定", "Pending +secrets",
       2, false},
      {"update without record id", [&] { propose(update_proposal(std::nullopt)); }, true,
       "record_id_missing", "Pending +secrets", 2, false},
      {"update of a record that is gone", [&] { propose(update_proposal("rec-gone")); }, true,
       "record_not_found", "Pending +secrets", 2, false},
      {"update of another site's record", [&] { propose(update_proposal("rec-other")); }, true,
       "domain_mismatch", "Pending +secrets", 2, false},
      {"no categories", [&] { data().categories.clear(); }, true, "website_template_missing",
       "Pending +secrets", 2, false},
      {"no templates", [&] { data().templates.clear(); }, true, "website_template_missing",
       "Pending +secrets", 2, false},
      {"login already saved", [&] { proposal().username = SecretString("admin"); }, true, "null",
       "Saved", 2, false},
      {"save fails",
       [&] {
         // The new record is appended before the save is tried and stays there when it fails.
         // Hence 3 records in memory while the file does not move on.
         break_disk();
         broken = true;
       },
       true, "保存保险箱失败", "Pending +secrets", 3, false},
      {"new login saved", [] {}, true, "null", "Saved", 3, true},
      {"update saved", [&] { propose(update_proposal()); }, true, "null", "Saved", 2, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder for each case keeps one case's vault file and generation away from the
    // next.
    open_world("case-" + std::to_string(index++));
    propose(save_proposal());
    const std::uint64_t before = generation();
    broken = false;
    c.arrange();
    EXPECT_EQ(decide(c.approve), c.answer);
    // Has to come before generation() below, which reads the vault file at its usual path.
    if (broken) mend_disk();
    EXPECT_EQ(proposal_after(), c.proposal);
    // With the vault closed or its lock poisoned, data() would have nothing to dereference.
    if (c.records >= 0) {
      EXPECT_EQ(data().records.size(), static_cast<std::size_t>(c.records));
    }
    // Checks both directions: a row without a save fails if the file was written all the same.
    EXPECT_EQ(generation() > before, c.saved);
  }
}

TEST_F(CaptureDecisions, ASecondApprovalAnswersNullAndChangesNothing) {
  propose(save_proposal());
  EXPECT_EQ(decide(true), "null");
  const std::uint64_t saved = generation();
  const std::string updated_at = data().updated_at;
  EXPECT_EQ(decide(true), "null");
  // A late rejection also answers "null", but the state stays Saved: the first decision stands.
  EXPECT_EQ(decide(false), "null");
  EXPECT_EQ(proposal_after(), "Saved");
  EXPECT_EQ(data().records.size(), 3u);
  EXPECT_EQ(generation(), saved);
  EXPECT_EQ(data().updated_at, updated_at);
}

TEST_F(CaptureDecisions, AProposalRefusedByALockIsApprovedAfterTheUnlock) {
  propose(save_proposal());
  // The open vault is set aside and later put back, so the same session goes on without reopening
  // the file. close_vault then empties the slot explicitly, whatever the move left in it.
  SessionSlot held = std::move(**vault_->session.lock());
  close_vault();
  EXPECT_EQ(decide(true), "保险箱未解锁");
  **vault_->session.lock() = std::move(held);
  // The vault is open again but the interface is locked, which has its own answer. Neither refusal
  // may use up the proposal.
  open().ui_locked = true;
  EXPECT_EQ(decide(true), "应用界面已锁定");
  EXPECT_EQ(proposal_after(), "Pending +secrets");

  open().ui_locked = false;
  EXPECT_EQ(decide(true), "null");
  EXPECT_EQ(proposal_after(), "Saved");
  EXPECT_NE(record_by_username(on_disk().records, "alice"), nullptr);
}

TEST_F(CaptureDecisions, ANewLoginIsExactlyTheWebsiteRecordOfTheProposal) {
  PendingCapture capture = save_proposal();
  // Kept as proposed: only the title is trimmed.
  capture.username = SecretString(" alice ");
  propose(std::move(capture));
  ASSERT_EQ(decide(true), "null");

  const VaultData disk = on_disk();
  ASSERT_EQ(disk.records.size(), 3u);
  // New records go to the end, after the two the vault began with.
  const Record& record = disk.records.back();
  EXPECT_EQ(record.id.size(), 36u);
  // In the text form of a UUID the version digit follows 8 digits, a dash, 4 digits and a dash: 8
  // + 1 + 4 + 1 = 14. A '4' there marks a random UUID.
  EXPECT_EQ(record.id[14], '4');
  EXPECT_NE(record.id, "rec-site");
  const auto category =
      std::find_if(disk.categories.begin(), disk.categories.end(),
                   [&](const Category& element) { return element.id == record.category_id; });
  ASSERT_NE(category, disk.categories.end());
  EXPECT_EQ(category->name, "网站");
  EXPECT_EQ(record.template_id, website_template_);
  EXPECT_EQ(record.project_id, "");
  EXPECT_EQ(record.title, "Example login");
  // Compared as a whole map, so an additional field fails the test as surely as a missing one. The
  // user name keeps its padding, and the match mode is the default that applies with no saved
  // preferences.
  const RecordFields fields = {{"url", "https://example.com/login"},
                               {"username", " alice "},
                               {"password", "new-pass"},
                               {"browser_match_mode", "exact_host"}};
  EXPECT_EQ(record.fields, fields);
  EXPECT_TRUE(record.tags.empty());
  EXPECT_TRUE(record.reminder_ids.empty());
  EXPECT_FALSE(record.favorite);
  EXPECT_FALSE(record.reminder_enabled);
  EXPECT_EQ(record.view_count, 0u);
  EXPECT_EQ(record.created_at, kDecisionNow);
  EXPECT_EQ(record.updated_at, kDecisionNow);
  // Created and changed at the same moment, and the source says the password came from a capture.
  const FieldSecurityMetadata::Map provenance = {
      {"password", {std::string(kDecisionNow), std::string(kDecisionNow), "", "browser_capture"}}};
  EXPECT_EQ(record.field_security_metadata, provenance);
}

TEST_F(CaptureDecisions, TheNewRecordsMatchModeFollowsThePreferences) {
  struct Case {
    const char* stored_mode;  // null: no preferences saved
    // The null row must stay first: the cases share paths_, so preferences saved by one would
    // still be there for the next.
    const char* mode;
  } cases[] = {{nullptr, "exact_host"}, {"base_domain", "base_domain"}, {"exact_url", "exact_url"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    open_world("mode-" + std::to_string(index++));
    if (c.stored_mode) {
      BrowserPreferences preferences;
      preferences.default_match_mode = c.stored_mode;
      ASSERT_TRUE(save_browser_integration_preferences(paths_, preferences));
    }
    propose(save_proposal());
    ASSERT_EQ(decide(true), "null");
    EXPECT_EQ(data().records.back().fields.at("browser_match_mode"), c.mode);
  }
}

// Without a template of type "website" the first template stands in.
TEST_F(CaptureDecisions, WithoutAWebsiteTemplateTheFirstTemplateIsUsed) {
  std::erase_if(data().templates,
                [](const Template& element) { return element.type == "website"; });
  // Read after the erase, when front() is the template that will stand in. website_template_ still
  // holds the id of the erased one.
  const std::string first = data().templates.front().id;
  propose(save_proposal());
  ASSERT_EQ(decide(true), "null");
  const VaultData disk = on_disk();
  const Record& record = disk.records.back();
  EXPECT_EQ(record.template_id, first);
  EXPECT_EQ(record.fields.size(), 4u);
}

TEST_F(CaptureDecisions, LoginAlreadySavedComparesTrimmedUserAndOrigin) {
  // Keeps the website template from stored_login but replaces the whole field map, so a row has
  // exactly the fields it lists.
  auto login = [&](RecordFields fields) {
    Record record = stored_login("rec", "", "pw");
    record.fields = std::move(fields);
    return record;
  };
  struct Case {
    const char* name;
    Record record;
    const char* proposed_username;
    bool saved;
  };
  // Matches in address and user name; only the template differs, and that alone must prevent a
  // match.
  Record other_template = login({{"url", "https://example.com/"}, {"username", "admin"}});
  other_template.template_id = "tpl-other";
  const Case cases[] = {
      {"same login", login({{"url", "https://example.com/a"}, {"username", "admin"}}), "admin",
       true},
      {"stored name padded", login({{"url", "https://example.com/"}, {"username", " admin "}}),
       "admin", true},
      {"proposed name padded", login({{"url", "https://example.com/"}, {"username", "admin"}}),
       " admin\u3000", true},
      {"letter case", login({{"url", "https://example.com/"}, {"username", "Admin"}}), "admin",
       false},
      {"blank proposed name", login({{"url", "https://example.com/"}, {"username", ""}}), "  ",
       false},
      {"no user name", login({{"url", "https://example.com/"}}), "admin", false},
      {"url_or_host only", login({{"url_or_host", "https://example.com/x"}, {"username", "admin"}}),
       "admin", true},
      {"bare host", login({{"url_or_host", "example.com"}, {"username", "admin"}}), "admin", false},
      {"empty url before url_or_host",
       login({{"url", ""}, {"url_or_host", "https://example.com/"}, {"username", "admin"}}),
       "admin", false},
      {"other address keys", login({{"website", "https://example.com/"}, {"username", "admin"}}),
       "admin", false},
      {"other scheme", login({{"url", "http://example.com/"}, {"username", "admin"}}), "admin",
       false},
      {"other port", login({{"url", "https://example.com:8443/"}, {"username", "admin"}}), "admin",
       false},
      {"same origin, upper case host",
       login({{"url", "HTTPS://EXAMPLE.com:443/"}, {"username", "admin"}}), "admin", true},
      {"refused address", login({{"url", "ftp://example.com/"}, {"username", "admin"}}), "admin",
       false},
      {"other template", other_template, "admin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCapture capture = save_proposal();
    capture.username = SecretString(c.proposed_username);
    // Calls the comparison directly on a list of one record, without a proposal in the map or a
    // save.
    EXPECT_EQ(login_already_saved({c.record}, website_template_, capture), c.saved);
  }

  // A later record may match when an earlier one does not.
  PendingCapture capture = save_proposal();
  capture.username = SecretString("admin");
  EXPECT_TRUE(
      login_already_saved({login({{"url", "https://other.example/"}, {"username", "admin"}}),
                           login({{"url", "https://example.com/"}, {"username", "admin"}})},
                          website_template_, capture));
}

TEST_F(CaptureDecisions, ALoginAlreadyThereIsNotWrittenAgain) {
  // The padding shows that the match is made on trimmed names, and the check below that it does
  // not rewrite the stored one.
  data().records.front().fields["username"] = " admin ";
  PendingCapture capture = save_proposal();
  capture.username = SecretString("admin");
  propose(std::move(capture));
  const std::uint64_t before = generation();
  EXPECT_EQ(decide(true), "null");
  EXPECT_EQ(proposal_after(), "Saved");
  EXPECT_EQ(data().records.size(), 2u);
  EXPECT_EQ(data().records.front().fields.at("username"), " admin ");
  // The proposal carried "new-pass". A save proposal for a known login does not touch its
  // password; that takes an update.
  EXPECT_EQ(data().records.front().fields.at("password"), "old-pass");
  EXPECT_EQ(generation(), before);
}

TEST_F(CaptureDecisions, AnUpdateChangesOnlyThePasswordAndClearsItsFindings) {
  PasswordHealthState& health = data().password_health;
  BreachCheckCache site_password;
  site_password.record_id = "rec-site";
  site_password.field_key = "password";
  BreachCheckCache other_password = site_password;
  other_password.record_id = "rec-other";
  health.breach_results = {site_password, other_password};
  // Rules are told apart by record and field. The two on rec-site's password must go, since they
  // judged the old secret. The user name rule and the other record's rule must stay.
  const HealthIgnoreRule weak{"rec-site", "password", "weak_password"};
  const HealthIgnoreRule reused{"rec-site", "password", "reused_password"};
  const HealthIgnoreRule account{"rec-site", "username", "account_in_breach"};
  const HealthIgnoreRule other_weak{"rec-other", "password", "weak_password"};
  health.ignored_issues = {weak, reused, account, other_weak};
  data().records.front().fields["notes"] = "kept";
  // Copies, not references, because the approval changes these records in place.
  const Record before = data().records.front();
  const Record other_before = data().records.back();

  propose(update_proposal());
  ASSERT_EQ(decide(true), "null");
  EXPECT_EQ(proposal_after(), "Saved");

  const VaultData disk = on_disk();
  ASSERT_EQ(disk.records.size(), 2u);
  // The full list of permitted changes, applied to a copy of the old record: the password, its
  // time field, the record's time and the secret's time. The "notes" field must come through
  // untouched.
  Record expected = before;
  expected.fields["password"] = "new-pass";
  expected.fields["password_updated_at"] = std::string(kDecisionNow);
  expected.updated_at = std::string(kDecisionNow);
  expected.field_security_metadata["password"].secret_updated_at = std::string(kDecisionNow);
  const Record& updated = disk.records.front();
  EXPECT_EQ(updated.fields, expected.fields);
  EXPECT_EQ(updated.field_security_metadata, expected.field_security_metadata);
  EXPECT_EQ(updated.updated_at, expected.updated_at);
  EXPECT_EQ(updated.created_at, before.created_at);
  EXPECT_EQ(updated.title, before.title);
  EXPECT_EQ(updated.category_id, before.category_id);
  EXPECT_EQ(updated.template_id, before.template_id);
  EXPECT_EQ(disk.records.back().fields, other_before.fields);

  ASSERT_EQ(disk.password_health.breach_results.size(), 1u);
  EXPECT_EQ(disk.password_health.breach_results.front().record_id, "rec-other");
  EXPECT_EQ(disk.password_health.ignored_issues,
            (std::vector<HealthIgnoreRule>{account, other_weak}));
}

TEST_F(CaptureDecisions, AnUpdateWithTheSamePasswordStillRenewsItsTimesAndSaves) {
  BreachCheckCache result;
  result.record_id = "rec-site";
  result.field_key = "password";
  data().password_health.breach_results = {result};
  const HealthIgnoreRule weak{"rec-site", "password", "weak_password"};
  data().password_health.ignored_issues = {weak};
  const Record before = data().records.front();
  const std::uint64_t generation_before = generation();

  PendingCapture capture = update_proposal();
  // The same password as stored in rec-site, so the secret itself does not change.
  capture.password = SecretString("old-pass");
  propose(std::move(capture));
  ASSERT_EQ(decide(true), "null");

  EXPECT_GT(generation(), generation_before);
  const VaultData disk = on_disk();
  const Record& updated = disk.records.front();
  EXPECT_EQ(updated.fields.at("password"), "old-pass");
  EXPECT_EQ(updated.fields.at("password_updated_at"), kDecisionNow);
  EXPECT_EQ(updated.updated_at, kDecisionNow);
  // The secret's own time stays at kDecisionEarlier, although password_updated_at and the record's
  // time are renewed. Findings stay as well, since they still describe this password.
  EXPECT_EQ(updated.field_security_metadata, before.field_security_metadata);
  EXPECT_EQ(disk.password_health.breach_results.size(), 1u);
  EXPECT_EQ(disk.password_health.ignored_issues, std::vector<HealthIgnoreRule>{weak});
}

// The extension names the record of an update; only a record that belongs to
// the proposal's page, by the record's own match mode, may take the password.
TEST_F(CaptureDecisions, AnUpdateMustNameARecordOfTheProposalsPage) {
  Record wide = stored_login("rec-wide", "https://example.com/", "wide-pass");
  // base_domain lets login.example.com take a record stored for example.com. rec-site has no mode
  // of its own and is refused for the same page.
  wide.fields["browser_match_mode"] = "base_domain";
  Record never = stored_login("rec-never", "https://example.com/", "never-pass");
  // Refused even on its own address: never_match outranks an equal host.
  never.fields["browser_match_mode"] = "never_match";
  data().records.push_back(wide);
  data().records.push_back(never);
  struct Case {
    const char* record_id;
    const char* url;
    const char* answer;
  } cases[] = {
      {"rec-other", "https://example.com/login", "domain_mismatch"},
      {"rec-site", "https://login.example.com/", "domain_mismatch"},
      {"rec-site", "not an address", "domain_mismatch"},
      {"rec-never", "https://example.com/login", "domain_mismatch"},
      {"rec-wide", "https://login.example.com/", "null"},
      {"rec-site", "https://example.com/login", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record_id) + " " + c.url);
    PendingCapture capture = update_proposal(c.record_id);
    capture.url = c.url;
    propose(std::move(capture));
    // A copy from before the decision; the lookup after it is a reference that sees the change.
    const Record before = *std::find_if(data().records.begin(), data().records.end(),
                                        [&](const Record& r) { return r.id == c.record_id; });
    EXPECT_EQ(decide(true), c.answer);
    const Record& after = *std::find_if(data().records.begin(), data().records.end(),
                                        [&](const Record& r) { return r.id == c.record_id; });
    if (std::string_view(c.answer) == "null") {
      EXPECT_EQ(after.fields.at("password"), "new-pass");
      EXPECT_EQ(proposal_after(), "Saved");
    } else {
      EXPECT_EQ(after.fields, before.fields);
      EXPECT_EQ(proposal_after(), "Pending +secrets");
    }
  }
}

// The proposal's own record, appended before a failed save, is saved by the
// next approval rather than taken for a login that was already there.
TEST_F(CaptureDecisions, ApprovingAgainAfterAFailedSaveSavesTheLogin) {
  propose(save_proposal());
  break_disk();
  EXPECT_EQ(decide(true), "保存保险箱失败");
  mend_disk();
  EXPECT_EQ(proposal_after(), "Pending +secrets");
  // Memory already holds the new login while the file still has the old two records.
  ASSERT_EQ(data().records.size(), 3u);
  EXPECT_EQ(record_by_username(on_disk().records, "alice"), nullptr);

  // Taken after the failure, so a higher generation proves that the second approval wrote the file
  // and did not just answer "null".
  const std::uint64_t before = generation();
  EXPECT_EQ(decide(true), "null");
  EXPECT_EQ(proposal_after(), "Saved");
  EXPECT_GT(generation(), before);
  const VaultData disk = on_disk();
  EXPECT_EQ(disk.records.size(), 3u);
  EXPECT_NE(record_by_username(disk.records, "alice"), nullptr);
  // Cleared once the save succeeds; it is needed only while a record is in memory but not yet on
  // disk.
  EXPECT_FALSE(proposal().unsaved_record_id);
}

TEST_F(CaptureDecisions, AfterAFailedSaveAMissingUnsavedRecordIsWrittenAgain) {
  propose(save_proposal());
  break_disk();
  EXPECT_EQ(decide(true), "保存保险箱失败");
  mend_disk();
  // Removes the record that the failed approval appended last. The proposal still remembers its
  // id, but an id without a record must not count as saved, so the login is built anew.
  data().records.pop_back();

  EXPECT_EQ(decide(true), "null");
  const VaultData disk = on_disk();
  EXPECT_EQ(disk.records.size(), 3u);
  EXPECT_NE(record_by_username(disk.records, "alice"), nullptr);
}

TEST_F(CaptureDecisions, ApprovingAnUpdateAgainAfterAFailedSaveSavesIt) {
  propose(update_proposal());
  break_disk();
  EXPECT_EQ(decide(true), "保存保险箱失败");
  mend_disk();
  EXPECT_EQ(proposal_after(), "Pending +secrets");
  // The change stays in memory after the failed save, while the file keeps the old password.
  EXPECT_EQ(data().records.front().fields.at("password"), "new-pass");
  EXPECT_EQ(on_disk().records.front().fields.at("password"), "old-pass");

  // The proposed password now equals the one in memory. The approval must save all the same, or
  // the file would keep "old-pass" while the proposal reads Saved.
  EXPECT_EQ(decide(true), "null");
  EXPECT_EQ(on_disk().records.front().fields.at("password"), "new-pass");
}

}  // namespace
}  // namespace quillmar::testing
