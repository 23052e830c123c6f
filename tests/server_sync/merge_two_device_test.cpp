// Two devices of one vault, each with its own home, secure store and
// session, exchanging through the stand-in of the hosted service: what an
// automatic merge on one of them must never lose of either device's edits.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "common/hash.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/automatic_sync.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/session_support.h"
#include "sync_merge/save_steps.h"
#include "vault/drafts.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test_support::HostedSyncStandIn;
using testing::read_file;
using Route = HostedSyncStandIn::Route;

constexpr std::string_view kAccount = "acct-two";
constexpr std::string_view kVault = "vault-two";
constexpr std::string_view kSyncToken = "two-sync-token";

// The sync steps of every save, as the application runs them: stamps before
// sealing, the sealed document kept for the next stamps.
class StampingSaveSteps final : public SaveSteps {
 public:
  Status record_local_field_versions(UnlockedVault& session) const override {
    return quillmar::record_local_field_versions(session);
  }
  void after_seal(UnlockedVault& session, SealedTextLayout&& layout) const override {
    remember_sealed_session_document(session, std::move(layout));
  }
};

struct Device {
  explicit Device(std::string device_name) : name(std::move(device_name)) {}

  std::string name;
  fs::path home;
  testing::ScriptedStore store;
  VaultState state;
  fs::path vault_path;
  fs::path backup_dir;
  HostedSyncStandIn::TokenPair tokens;
};

class TwoDeviceMerge : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    stand_in_ = std::make_unique<HostedSyncStandIn>(std::string(kSyncToken));
    ASSERT_TRUE(stand_in_->started());
    set_hosted_sync_endpoint_for_testing(stand_in_->endpoint());
    stand_in_->add_vault(kAccount, kVault);
    for (Device* d : {&a_, &b_}) {
      d->home = dir_ / ("home-" + d->name);
      d->vault_path = d->home / "vaults" / "two.qvault";
      d->backup_dir = d->home / "backups";
      fs::create_directories(d->vault_path.parent_path());
      d->tokens = stand_in_->issue_device_tokens(kAccount, kVault, "device-" + d->name);
    }
    // A creates the vault and makes the first upload.
    as(a_, [&] {
      UnlockedVault opened = open_vault(a_.vault_path, document(a_));
      opened.save_steps = &steps_;
      **a_.state.session.lock() = std::move(opened);
    });
    expect_status(a_, "uploaded");
    // B receives A's file as it is on the service and holds it as synced.
    as(b_, [&] {
      const std::string bytes = read_file(a_.vault_path);
      fs::copy_file(a_.vault_path, b_.vault_path);
      UnlockedVault opened;
      opened.vault_path = b_.vault_path.string();
      opened.vault_file = *read_vault_file(b_.vault_path);
      ASSERT_TRUE(update_rollback_anchor(b_.vault_path, opened.vault_file));
      opened.vault_key = session(a_).vault_key;
      opened.data = data_on_disk(b_.vault_path, opened.vault_key);
      opened.data.server_sync = document(b_).server_sync;
      opened.save_steps = &steps_;
      **b_.state.session.lock() = std::move(opened);
      ASSERT_EQ(sha256_hex(bytes), current_hash());
    });
    expect_status(b_, "unchanged");
  }
  void TearDown() override {
    stand_in_->release_holds();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // Runs `body` as the device: its secure store and its home.
  template <class F>
  void as(Device& d, F&& body) {
    platform::ScopedSecureStore store(d.store);
    testing::ScopedEnv home("HOME", d.home.string());
    body();
  }

  VaultData document(const Device& d) const {
    VaultData data = VaultData::make_default();
    data.vault_id = "two-vault-id";
    data.created_at = data.updated_at = "2025-01-01T00:00:00Z";
    ServerSyncSettings& s = data.server_sync;
    s.enabled = s.totp_bound = s.automatic = true;
    s.server_url = "https://sync.test.invalid";
    s.sync_token = std::string(kSyncToken);
    s.account_id = std::string(kAccount);
    s.vault_id = std::string(kVault);
    s.status = "configured";
    s.device_sync_token = d.tokens.device_sync_token;
    s.backup_upload_token = d.tokens.backup_upload_token;
    Record r;
    r.id = "r-1";
    r.title = "mail";
    r.fields = {{"password", "first"}, {"username", "alice"}};
    data.records.push_back(r);
    return data;
  }

  static UnlockedVault& session(Device& d) { return ***d.state.session.lock(); }

  // An edit saved on the device as the application saves it.
  void save(Device& d, const std::function<void(VaultData&)>& edit) {
    clock_.advance(std::chrono::seconds{1});
    as(d, [&] {
      auto s = d.state.session.lock();
      edit((**s)->data);
      ASSERT_TRUE(persist_session(***s));
    });
  }

  Result<ServerSyncResult> run(Device& d) {
    Result<ServerSyncResult> result = fail("not run");
    as(d, [&] { result = server_sync_auto_background(d.state, d.backup_dir.string()); });
    return result;
  }
  void expect_status(Device& d, std::string_view status) {
    auto result = run(d);
    ASSERT_TRUE(result) << d.name << ": " << result.error();
    EXPECT_EQ(result->status, status) << d.name << ": " << result->message;
  }

  std::string current_hash() const {
    auto current = stand_in_->current(kAccount, kVault);
    return current ? current->sha256_hash : "<none>";
  }

  // Both devices and the service's current copy hold the same file, and
  // `check` holds of the document on each device (session and disk).
  void expect_everywhere(const std::function<void(const VaultData&)>& check) {
    EXPECT_EQ(sha256_hex(read_file(a_.vault_path)), current_hash());
    EXPECT_EQ(sha256_hex(read_file(b_.vault_path)), current_hash());
    for (Device* d : {&a_, &b_}) {
      SCOPED_TRACE(d->name);
      UnlockedVault& s = session(*d);
      check(s.data);
      check(data_on_disk(d->vault_path, s.vault_key));
    }
  }

  StampingSaveSteps steps_;
  std::unique_ptr<HostedSyncStandIn> stand_in_;
  Device a_{"a"};
  Device b_{"b"};
};

// A changes the app lock and the remote unlock settings; B edits a record
// and merges: B takes A's settings, as a download would.
TEST_F(TwoDeviceMerge, SettingsChangedOnOneDeviceSurviveTheOthersMerge) {
  save(a_, [](VaultData& d) {
    d.app_lock = {true, "hash-set-on-a"};
    d.remote_unlock.server_url = "https://unlock.example";
  });
  expect_status(a_, "uploaded");
  save(b_, [](VaultData& d) { d.records[0].fields["username"] = "alice-b"; });
  expect_status(b_, "merged");
  expect_status(a_, "downloaded");
  expect_everywhere([](const VaultData& d) {
    EXPECT_EQ(d.app_lock, (AppLockSettings{true, "hash-set-on-a"}));
    EXPECT_EQ(d.remote_unlock.server_url, "https://unlock.example");
    EXPECT_EQ(d.records.at(0).fields.at("username"), "alice-b");
  });
}

// Both devices edit one record: different fields both survive, the same
// field takes the later edit.
TEST_F(TwoDeviceMerge, EditsOfOneRecordOnBothDevices) {
  save(a_, [](VaultData& d) {
    d.records[0].fields["password"] = "from-a";
    d.records[0].title = "title-a";
  });
  expect_status(a_, "uploaded");
  save(b_, [](VaultData& d) {
    d.records[0].fields["username"] = "alice-b";
    d.records[0].title = "title-b";
  });
  expect_status(b_, "merged");
  expect_status(a_, "downloaded");
  expect_everywhere([](const VaultData& d) {
    EXPECT_EQ(d.records.at(0).fields.at("password"), "from-a");
    EXPECT_EQ(d.records.at(0).fields.at("username"), "alice-b");
    EXPECT_EQ(d.records.at(0).title, "title-b") << "the later edit";
  });
}

// B saves a draft while its merge waits for the service: the merged
// session keeps it beside the stored copy.
TEST_F(TwoDeviceMerge, ADraftSavedDuringTheMergeIsKept) {
  save(a_, [](VaultData& d) { d.records[0].fields["password"] = "from-a"; });
  expect_status(a_, "uploaded");
  save(b_, [](VaultData& d) { d.records[0].fields["username"] = "alice-b"; });

  as(b_, [&] {
    stand_in_->add_fault(Route::kGetVault, HostedSyncStandIn::hold_fault(std::chrono::minutes{5}));
    auto running = std::async(std::launch::async, [&] {
      return server_sync_auto_background(b_.state, b_.backup_dir.string());
    });
    ASSERT_TRUE(stand_in_->wait_until_holding(std::chrono::seconds{20}));
    {
      auto slot = b_.state.session.lock();
      const VaultData& data = (**slot)->data;
      VaultDraft draft;
      draft.category_id = data.categories.at(0).id;
      draft.template_id = data.templates.at(0).id;
      draft.title = "half-typed";
      draft.fields = {{"password", "draft-secret"}};
      ASSERT_TRUE(save_draft(**slot, draft));
    }
    stand_in_->release_holds();
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "merged");
  });
  expect_status(a_, "downloaded");
  expect_everywhere([](const VaultData& d) {
    EXPECT_EQ(d.records.at(0).fields.at("password"), "from-a");
    EXPECT_EQ(d.records.at(0).fields.at("username"), "alice-b");
  });
  as(b_, [&] {
    ASSERT_EQ(session(b_).data.drafts.size(), 1u);
    EXPECT_EQ(session(b_).data.drafts[0].title, "half-typed");
    auto stored = read_local_drafts("two-vault-id");
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->size(), 1u);
  });
  EXPECT_TRUE(session(a_).data.drafts.empty()) << "drafts stay on their device";
}

}  // namespace
}  // namespace quillmar
