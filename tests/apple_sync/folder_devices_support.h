// Two or three computers sharing one vault through one cloud-drive folder, in
// one test process: each has its own home, its own in-memory secure store
// (its replica id), its own open vault and vault file and its own clock
// offset. `use(device)` makes a device current; every step of a device runs
// while it is current. Saves stamp as the application's do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "apple_sync/sync_pass.h"
#include "common/json/reader.h"
#include "common/time.h"
#include "current_device_store.h"
#include "platform/cloud_drive.h"
#include "platform/secure_store.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/storage_support.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"
#include "sync_merge/save_steps.h"
#include "unlock/master_password_change.h"

namespace quillmar::testing {

namespace fs = std::filesystem;

// The save steps of the application as far as folder sync needs them.
class FolderSaveSteps final : public SaveSteps {
 public:
  Status record_local_field_versions(UnlockedVault& session) const override {
    return quillmar::record_local_field_versions(session);
  }
  void after_seal(UnlockedVault& session, SealedTextLayout&& layout) const override {
    remember_sealed_session_document(session, std::move(layout));
  }
  void mark_apple_sync_pending(UnlockedVault& session) const override {
    session.data.apple_sync.pending = true;
    session.data.apple_sync.status = "pending";
  }
  Result<bool> stamp_restored_backup(const VaultData& previous,
                                     VaultData& restored) const override {
    if (auto s = quillmar::stamp_restored_backup(previous, restored); !s) return Err{s.error()};
    return true;
  }
};

struct FolderDevice {
  explicit FolderDevice(std::string device_name) : name(std::move(device_name)) {}
  std::string name;
  fs::path home;
  fs::path vault_path;
  platform::FakeSecureStore store;
  UnlockedVault vault;
  // How far this computer's clock runs off the shared test clock.
  Nanos clock_offset{0};
};

class FolderDevicesTest : public TempDirTest {
 protected:
  // The shared clock as the current device reads it.
  class DeviceClock final : public Clock {
   public:
    DeviceClock(const TestClock& shared, FolderDevice* const& current)
        : shared_(shared), current_(current) {}
    TimePoint now() const override {
      return shared_.now() + (current_ ? current_->clock_offset : Nanos{0});
    }

   private:
    const TestClock& shared_;
    FolderDevice* const& current_;
  };

  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "drive");
    drive_.emplace(std::chrono::milliseconds(0), dir_ / "drive");
    use_drive_.emplace(*drive_);
  }
  void TearDown() override {
    use_drive_.reset();
    drive_.reset();
    home_.reset();
    TempDirTest::TearDown();
  }

  void use(FolderDevice& device) {
    current_ = &device;
    stores_.active = &device.store;
    home_.reset();
    home_.emplace("HOME", device.home.string());
  }

  fs::path folder_file() const {
    return dir_ / "drive" / "Documents/Quillmar/Vaults" / (kVaultId + std::string(".enc"));
  }

  static constexpr const char* kVaultId = "vault-folder";

  // The vault as the first device creates it: a category, a project, a
  // template with two fields, a record with a tag.
  static VaultData first_document() {
    VaultData d;
    d.vault_id = kVaultId;
    d.created_at = "2026-03-01T08:00:00Z";
    d.updated_at = d.created_at;
    Category c;
    c.id = "cat-1";
    c.name = "Mail";
    c.icon = "globe";
    c.created_at = c.updated_at = d.created_at;
    d.categories.push_back(c);
    Project p;
    p.id = "proj-1";
    p.name = "Home";
    p.description = "the house";
    p.created_at = p.updated_at = d.created_at;
    d.projects.push_back(p);
    Template t;
    t.id = "tpl-1";
    t.name = "Login";
    t.color = "#3366CC";
    t.fields = {TemplateField{}, TemplateField{}};
    t.fields[0].key = "username";
    t.fields[0].label = "User";
    t.fields[1].key = "password";
    t.fields[1].label = "Password";
    t.created_at = t.updated_at = d.created_at;
    d.templates.push_back(t);
    Record r;
    r.id = "rec-1";
    r.title = "mail";
    r.category_id = "cat-1";
    r.template_id = "tpl-1";
    r.tags = {"t1"};
    r.fields = {{"username", "alice"}, {"password", "first"}};
    r.created_at = r.updated_at = d.created_at;
    d.records.push_back(r);
    d.apple_sync.enabled = true;
    d.apple_sync.status = "pending";
    return d;
  }

  // The first device creates and publishes the vault; the others take its
  // file (as copied) and their first pass finds the same bytes.
  void start(std::vector<FolderDevice*> devices, VaultData data = first_document()) {
    // A fresh folder and fresh homes for every history.
    fs::remove_all(dir_ / "drive");
    fs::create_directories(dir_ / "drive");
    for (FolderDevice* device : devices) {
      fs::remove_all(dir_ / device->name);
      device->home = dir_ / device->name / "home";
      device->vault_path = dir_ / device->name / "vault.enc";
      fs::create_directories(device->home);
    }
    FolderDevice& first = *devices.front();
    use(first);
    std::string text;
    portable_vault_data(data).write_json(text);
    auto sealed = create_local_vault_file(text, "pw", data.vault_id, "", kTestKdf);
    ASSERT_TRUE(sealed);
    key_ = sealed->key;
    install(first, sealed->file, std::move(data));
    ASSERT_TRUE(pass(first));
    for (std::size_t i = 1; i < devices.size(); ++i) {
      FolderDevice& other = *devices[i];
      use(other);
      auto file = read_vault_file(first.vault_path);
      ASSERT_TRUE(file);
      install(other, *file, document_of(*file));
      auto joined = pass(other);
      ASSERT_TRUE(joined);
      EXPECT_FALSE(joined->uploaded) << other.name;
    }
  }

  void install(FolderDevice& device, const VaultFile& file, VaultData data) {
    use(device);
    ASSERT_TRUE(write_vault_file_atomically(device.vault_path, file));
    ASSERT_TRUE(update_rollback_anchor(device.vault_path, file));
    device.vault = UnlockedVault{};
    device.vault.vault_path = device.vault_path.string();
    device.vault.vault_file = file;
    device.vault.data = std::move(data);
    device.vault.vault_key = key_;
    device.vault.save_steps = &steps_;
  }

  VaultData document_of(const VaultFile& file) const {
    auto text = decrypt_vault_file(file, key_);
    EXPECT_TRUE(text);
    if (!text) return {};
    auto data = json::read_whole_text<VaultData>(text->view());
    EXPECT_TRUE(data);
    return data ? std::move(*data) : VaultData{};
  }

  // The user changes the device's document one second later on its own
  // clock, as a command does, and the change is saved.
  template <class F>
  void edit(FolderDevice& device, F&& change) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    change(device.vault.data);
    device.vault.data.updated_at = now_rfc3339();
    auto saved = save_session_without_automated_backup(device.vault);
    ASSERT_TRUE(saved) << saved.error();
  }

  // The user changes the computer's master password, as the command does
  // on the open vault.
  Status change_password(FolderDevice& device, std::string_view from, std::string_view to) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    VaultState state;
    **state.session.lock() = std::move(device.vault);
    Status changed = change_master_password(state, SecretString(from), SecretString(to),
                                            SecretString(), kTestKdf);
    device.vault = std::move(***state.session.lock());
    return changed;
  }
  static bool opens(const VaultFile& file, std::string_view password) {
    return static_cast<bool>(open_vault_file(file, password));
  }

  Result<AppleSyncStatus> pass(FolderDevice& device) {
    use(device);
    return sync_pass_with_icloud(device.vault, std::nullopt, false);
  }

  // Passes in turn until a round publishes nothing; the number of rounds.
  int settle(std::vector<FolderDevice*> devices, int max_rounds = 6) {
    for (int round = 1; round <= max_rounds; ++round) {
      bool published = false;
      for (FolderDevice* device : devices) {
        clock_.advance(std::chrono::seconds{1});
        auto out = pass(*device);
        EXPECT_TRUE(out) << device->name << ": " << out.error();
        if (out && out->uploaded) published = true;
      }
      if (!published) return round;
    }
    return max_rounds + 1;
  }

  // Portable documents of every device are equal (and the folder copy's).
  void expect_converged(std::vector<FolderDevice*> devices) {
    std::string first;
    portable_vault_data(devices.front()->vault.data).write_json(first);
    for (FolderDevice* device : devices) {
      std::string text;
      portable_vault_data(device->vault.data).write_json(text);
      if (text == first) continue;
      // Where they part, not the whole documents.
      std::size_t at = 0;
      while (at < text.size() && at < first.size() && text[at] == first[at]) ++at;
      const std::size_t from = at > 120 ? at - 120 : 0;
      ADD_FAILURE() << device->name << " holds another document: ..." << text.substr(from, 240)
                    << "\n against ..." << first.substr(from, 240);
    }
  }

 public:
  // The elements of the first document, by id (normalising adds others).
  template <class T>
  static T& by_id(std::vector<T>& list, std::string_view id) {
    for (T& element : list) {
      if (element.id == id) return element;
    }
    throw std::out_of_range(std::string(id));
  }
  static Category& category(VaultData& d) { return by_id(d.categories, "cat-1"); }
  static Project& project(VaultData& d) { return by_id(d.projects, "proj-1"); }
  static Template& templ(VaultData& d) { return by_id(d.templates, "tpl-1"); }
  static Record& record(VaultData& d) { return by_id(d.records, "rec-1"); }

 protected:
  SecretKey key_{};
  FolderSaveSteps steps_;
  FolderDevice* current_ = nullptr;
  CurrentDeviceStore stores_;
  platform::ScopedSecureStore use_stores_{stores_};
  TestClock clock_{utc(2026, 3, 1, 9)};
  DeviceClock device_clock_{clock_, current_};
  ScopedClock use_clock_{device_clock_};
  std::optional<ScopedEnv> home_;
  std::optional<platform::FolderCloudDrive> drive_;
  std::optional<platform::ScopedCloudDrive> use_drive_;
};

}  // namespace quillmar::testing
