// Two devices sharing one vault through the stand-in of the hosted service,
// in one test process: each device has its own home (data directory), its
// own in-memory secure store, its own VaultState with the open vault and its
// own vault file. `use(device)` makes a device the current one (HOME and the
// secure store); every step of a device runs while it is current.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/time.h"
#include "current_device_store.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "platform/secure_store.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/backup_retry.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/server_copy_replace.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/storage_support.h"
#include "storage/vault_crypt.h"
#include "sync_merge/save_steps.h"
#include "unlock/master_password_change.h"
#include "unlock/unlock_commands.h"

namespace quillmar::testing {

namespace fs = std::filesystem;
using test_support::HostedSyncStandIn;

inline constexpr std::string_view kTwoDeviceAccount = "acct-two";
inline constexpr std::string_view kTwoDeviceVault = "vault-two";
inline constexpr std::string_view kTwoDeviceSyncToken = "two-device-sync-token";
inline constexpr std::string_view kTwoDevicePassword = "correct horse";

// The application's save steps as far as hosted sync needs them: the
// read-only refusal, the field stamps, the device sync state.
class TwoDeviceSaveSteps final : public SaveSteps {
 public:
  Status refuse_read_only(const VaultData& data) const override {
    return refuse_sync_read_only_save(data);
  }
  Status record_local_field_versions(UnlockedVault& session) const override {
    return quillmar::record_local_field_versions(session);
  }
  Status persist_device_sync_state(const VaultData& data) const override {
    return quillmar::persist_device_sync_state(data);
  }
  void after_seal(UnlockedVault& session, SealedTextLayout&& layout) const override {
    remember_sealed_session_document(session, std::move(layout));
  }
  Result<bool> stamp_restored_backup(const VaultData& previous,
                                     VaultData& restored) const override {
    if (auto s = quillmar::stamp_restored_backup(previous, restored); !s) return Err{s.error()};
    return true;
  }
};

struct Device {
  explicit Device(std::string device_name) : name(std::move(device_name)) {}
  std::string name;
  fs::path home;
  fs::path vault_path;
  fs::path backup_dir;
  platform::FakeSecureStore store;
  VaultState state;
  HostedSyncStandIn::TokenPair tokens;
  // How far this device's clock runs off the shared test clock.
  Nanos clock_offset{0};
};

// The shared test clock as the current device reads it.
class DeviceClock final : public Clock {
 public:
  DeviceClock(const TestClock& shared, Device* const& current)
      : shared_(shared), current_(current) {}
  TimePoint now() const override {
    const Device* device = current_;
    return shared_.now() + (device ? device->clock_offset : Nanos{0});
  }

 private:
  const TestClock& shared_;
  Device* const& current_;
};

class TwoDeviceSync : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(service_.started());
    // The service keeps the right time: the shared clock, no device's offset.
    service_.set_clock([this] {
      return static_cast<std::int64_t>(
          std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count());
    });
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    service_.add_vault(kTwoDeviceAccount, kTwoDeviceVault);
    for (Device* device : {&a_, &b_}) prepare_device(*device);
  }

  // The device's own home, vault folder, backup folder and tokens.
  void prepare_device(Device& device) {
    device.home = dir_ / device.name / "home";
    device.vault_path = dir_ / device.name / "vaults" / "vault.enc";
    device.backup_dir = dir_ / device.name / "backups";
    fs::create_directories(device.home);
    fs::create_directories(device.vault_path.parent_path());
    device.tokens =
        service_.issue_device_tokens(kTwoDeviceAccount, kTwoDeviceVault, "device-" + device.name);
  }
  void TearDown() override {
    service_.release_holds();
    if (current_) use(*current_);
    clear_sync_request_timeout_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    home_.reset();
    TempDirTest::TearDown();
  }

  void use(Device& device) {
    current_ = &device;
    stores_.active = &device.store;
    home_.reset();
    home_.emplace("HOME", device.home.string());
  }

  // The vault as device A creates it: one record, hosted sync bound.
  static VaultData first_document() {
    VaultData data;
    data.vault_id = "vault-local-id";
    data.created_at = "2025-01-01T00:00:00Z";
    data.updated_at = data.created_at;
    Record r;
    r.id = "r-1";
    r.title = "mail";
    r.fields = {{"username", "alice"}, {"password", "first"}, {"notes", ""}};
    data.records.push_back(std::move(r));
    return data;
  }

  // This device's own part of the sync settings and its hosted backup target.
  static void configure(Device& device, VaultData& data, bool automatic) {
    ServerSyncSettings& s = data.server_sync;
    s.enabled = true;
    s.totp_bound = true;
    s.automatic = automatic;
    s.server_url = "https://sync.test.invalid";
    s.sync_token = std::string(kTwoDeviceSyncToken);
    s.account_id = std::string(kTwoDeviceAccount);
    s.vault_id = std::string(kTwoDeviceVault);
    s.device_sync_token = device.tokens.device_sync_token;
    s.backup_upload_token = device.tokens.backup_upload_token;
    if (s.status.empty() || s.status == "not_configured") s.status = "configured";
    BackupAutomationTarget& remote = data.backup_settings.remote;
    remote.enabled = true;
    remote.automatic = true;
    remote.trigger = "on_change";
    remote.interval_minutes = 60;
    remote.keep_latest = 30;
  }

  // A creates the vault and makes the first upload; B gets A's file (as
  // copied or restored) and its first exchange finds the same bytes.
  void start_shared_vault(bool a_automatic, bool b_automatic) {
    use(a_);
    VaultData data = first_document();
    configure(a_, data, true);
    std::string text;
    portable_vault_data(data).write_json(text);
    auto sealed = create_local_vault_file(text, kTwoDevicePassword, data.vault_id, "", kTestKdf);
    ASSERT_TRUE(sealed);
    key_ = sealed->key;
    install(a_, sealed->file, std::move(data));
    auto first = auto_sync(a_);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->status, "uploaded");

    join_shared_vault(b_);
    set_automatic(a_, a_automatic);
    set_automatic(b_, b_automatic);
  }

  // `device` gets A's file (as copied or restored); its first exchange
  // finds the same bytes.
  void join_shared_vault(Device& device) {
    use(device);
    auto file = read_vault_file(a_.vault_path);
    ASSERT_TRUE(file);
    VaultData copy = data_of(*file);
    configure(device, copy, true);
    install(device, *file, std::move(copy));
    auto joined = auto_sync(device);
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_EQ(joined->status, "unchanged");
  }

  // The device restores the oldest version of the service's history with
  // an authenticator code of `secret`.
  void restore_first_version(Device& device, std::string_view secret) {
    const auto history = service_.history(kTwoDeviceAccount, kTwoDeviceVault);
    ASSERT_GE(history.size(), 2u);
    const std::string first_id = history.back().id;
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto restored =
        server_sync_download_backup(device.state.session, first_id, device.backup_dir.string(),
                                    HostedSyncStandIn::current_code(secret));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->status, "restored_backup");
  }

  void install(Device& device, const VaultFile& file, VaultData data) {
    use(device);
    ASSERT_TRUE(write_vault_file_atomically(device.vault_path, file));
    ASSERT_TRUE(update_rollback_anchor(device.vault_path, file));
    UnlockedVault session;
    session.vault_path = device.vault_path.string();
    session.vault_file = file;
    session.data = std::move(data);
    session.vault_key = key_;
    session.save_steps = &steps_;
    **device.state.session.lock() = std::move(session);
  }

  // The device locks its vault and unlocks it again with the master
  // password, as the user does, from the file the exchanges left. Its sync
  // settings, tokens and progress come back as the device keeps them.
  void unlock(Device& device) {
    clock_.advance(std::chrono::seconds{1});
    ServerSyncSettings kept;
    with(device, [&](UnlockedVault& s) { kept = s.data.server_sync; });
    device.state.save_steps = &steps_;
    ASSERT_TRUE(lock_vault(device.state));
    auto opened =
        unlock_vault(device.state, SecretString(kTwoDevicePassword), device.vault_path.string());
    ASSERT_TRUE(opened) << device.name << ": " << opened.error();
    with(device, [&](UnlockedVault& s) { s.data.server_sync = kept; });
  }

  // Switching automatic sync on this device only (the backup target stays on).
  void set_automatic(Device& device, bool on) {
    use(device);
    with(device, [&](UnlockedVault& s) { s.data.server_sync.automatic = on; });
  }

  template <class F>
  void with(Device& device, F&& body) {
    use(device);
    auto session = device.state.session.lock();
    ASSERT_TRUE(session && **session);
    body(***session);
  }

  // `expected` empty: any successful answer.
  void expect_status(const Result<ServerSyncResult>& answer, std::string_view expected) {
    ASSERT_TRUE(answer) << answer.error();
    if (!expected.empty()) {
      EXPECT_EQ(answer->status, expected) << answer->message;
    }
  }

  // Both devices hold a record the record commands can save (its category
  // "cat-1" and template "tpl-1" with `fields`), synced.
  void start_with_saveable_record(std::vector<TemplateField> fields = {}) {
    start_shared_vault(true, true);
    with(a_, [&](UnlockedVault& s) {
      Category category = Category::make("网站", 0);
      category.id = "cat-1";
      s.data.categories.push_back(category);
      Template element = Template::make("登录", "custom", false, std::move(fields));
      element.id = "tpl-1";
      s.data.templates.push_back(element);
      s.data.records[0].category_id = "cat-1";
      s.data.records[0].template_id = "tpl-1";
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
  }

  // A record edit saved the way the record commands save it.
  void edit(Device& device, std::string_view field, std::string value,
            std::string_view record_id = "r-1") {
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      for (Record& r : s.data.records) {
        if (r.id == record_id) r.fields[std::string(field)] = value;
      }
      auto saved = save_session_after_record_change(s);
      ASSERT_TRUE(saved) << device.name << ": " << saved.error();
    });
  }

  // The user changes the device's master password, as the command does.
  Status change_password(Device& device, std::string_view from, std::string_view to) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    return change_master_password(device.state, SecretString(from), SecretString(to),
                                  SecretString(), kTestKdf);
  }
  static bool opens(const VaultFile& file, std::string_view password) {
    return static_cast<bool>(open_vault_file(file, password));
  }

  Result<ServerSyncResult> auto_sync(Device& device) {
    clock_.advance(sync_step_);
    use(device);
    return server_sync_auto_background(device.state, device.backup_dir.string());
  }
  Result<std::string> retry(Device& device) {
    clock_.advance(sync_step_);
    use(device);
    return retry_pending_remote_backup_background(device.state);
  }

  // Runs `first` on its own thread until its request on `route` is held by
  // the service, then `meanwhile` on this thread, then lets `first` finish.
  template <class First, class Meanwhile>
  void interleave(Device& first_device, HostedSyncStandIn::Route route, First&& first,
                  Meanwhile&& meanwhile) {
    service_.add_fault(route, HostedSyncStandIn::hold_fault(std::chrono::seconds{30}));
    use(first_device);
    std::thread worker([&] { first(); });
    const bool held = service_.wait_until_holding(std::chrono::seconds{10});
    EXPECT_TRUE(held) << "the first device's request was never held";
    if (held) meanwhile();
    use(first_device);
    service_.release_holds();
    worker.join();
  }

  VaultData data_of(const VaultFile& file) const {
    auto text = decrypt_vault_file(file, key_);
    EXPECT_TRUE(text);
    if (!text) return {};
    auto data = json::read_whole_text<VaultData>(text->view());
    EXPECT_TRUE(data);
    return data ? std::move(*data) : VaultData{};
  }

  // The record field as the open session, the file on disk and the
  // service's current copy hold it.
  std::string field_in_session(Device& device, std::string_view field,
                               std::string_view record_id = "r-1") {
    std::string value = "<no record>";
    with(device, [&](UnlockedVault& s) { value = field_of(s.data, field, record_id); });
    return value;
  }
  std::string field_on_disk(Device& device, std::string_view field,
                            std::string_view record_id = "r-1") {
    auto file = read_vault_file(device.vault_path);
    if (!file) return "<unreadable>";
    return field_of(data_of(*file), field, record_id);
  }
  std::string field_on_service(std::string_view field, std::string_view record_id = "r-1") {
    auto current = service_.current(kTwoDeviceAccount, kTwoDeviceVault);
    if (!current) return "<no current copy>";
    return field_of(data_of_bytes(current->bytes), field, record_id);
  }
  // The values the field has in the service's history, newest first.
  std::vector<std::string> field_in_history(std::string_view field,
                                            std::string_view record_id = "r-1") {
    std::vector<std::string> values;
    for (const auto& version : service_.history(kTwoDeviceAccount, kTwoDeviceVault)) {
      values.push_back(field_of(data_of_bytes(version.bytes), field, record_id));
    }
    return values;
  }
  VaultData data_of_bytes(std::string_view bytes) const {
    auto file = VaultFile::from_json_bytes(bytes);
    EXPECT_TRUE(file);
    return file ? data_of(*file) : VaultData{};
  }
  static std::string field_of(const VaultData& data, std::string_view field,
                              std::string_view record_id) {
    for (const Record& r : data.records) {
      if (r.id != record_id) continue;
      const auto it = r.fields.find(std::string(field));
      return it == r.fields.end() ? "<no field>" : it->second;
    }
    return "<no record>";
  }

  // Every place a saved edit must reach: both sessions, both files and
  // the service's current copy.
  void expect_everywhere(std::string_view field, std::string_view value, std::string_view row) {
    for (Device* device : {&a_, &b_}) {
      EXPECT_EQ(field_in_session(*device, field), value)
          << row << ": " << field << " in " << device->name << "'s session";
      EXPECT_EQ(field_on_disk(*device, field), value)
          << row << ": " << field << " in " << device->name << "'s file";
    }
    EXPECT_EQ(field_on_service(field), value) << row << ": " << field << " on the service";
  }

  std::string status_of(Device& device) {
    std::string status;
    with(device, [&](UnlockedVault& s) { status = s.data.server_sync.status; });
    return status;
  }

  HostedSyncStandIn service_{std::string(kTwoDeviceSyncToken)};
  Device a_{"a"};
  Device b_{"b"};
  SecretKey key_{};
  TwoDeviceSaveSteps steps_;
  CurrentDeviceStore stores_;
  platform::ScopedSecureStore use_stores_{stores_};
  Device* current_ = nullptr;
  // How far the shared clock moves before each exchange.
  Nanos sync_step_{std::chrono::seconds{1}};
  TestClock clock_{utc(2025, 3, 4, 5, 6, 7, 0)};
  DeviceClock device_clock_{clock_, current_};
  ScopedClock use_clock_{device_clock_};
  std::optional<ScopedEnv> home_;
};

}  // namespace quillmar::testing
