// A hosted history restore across two devices: the version the user picked
// is what every device ends with, whatever was binned, restored or changed
// after it was made; edits the user makes after the restore follow from it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "server_sync/server_copy_replace.h"
#include "sync_merge/merge_base.h"
#include "two_device_support.h"
#include "vault/organisation_commands.h"
#include "vault/recycle_bin_commands.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::kTwoDeviceAccount;
using testing::kTwoDeviceVault;
using testing::TwoDeviceSync;

constexpr std::string_view kSecret = "aGlzdG9yeS1yZXN0b3JlLWF1dGhlbnRpY2F0b3Itc2VjcmV0";

class HistoryRestore : public TwoDeviceSync {
 protected:
  // Both devices hold the vault with a category "cat-1" (icon "server") and two
  // records, synced; the service's newest history version is that state.
  void start() {
    start_shared_vault(true, true);
    service_.bind_totp_secret(kTwoDeviceAccount, kTwoDeviceVault, kSecret);
    with(a_, [&](UnlockedVault& s) {
      Category category = Category::make("网站", 0);
      category.id = "cat-1";
      category.icon = "server";
      s.data.categories.push_back(category);
      Record second = s.data.records.front();
      second.id = "r-2";
      second.title = "bank";
      s.data.records.push_back(second);
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    sync_both();
  }

  // Each device's exchange, A first, until neither has anything to send.
  void sync_both() {
    for (Device* device : {&a_, &b_, &a_, &b_}) {
      auto answer = auto_sync(*device);
      ASSERT_TRUE(answer) << device->name << ": " << answer.error();
    }
  }

  // The id of the service's current state as a history version.
  std::string newest_version() {
    const auto history = service_.history(kTwoDeviceAccount, kTwoDeviceVault);
    EXPECT_FALSE(history.empty());
    return history.empty() ? std::string() : history.front().id;
  }

  std::string version_content(const std::string& id) {
    for (const auto& version : service_.history(kTwoDeviceAccount, kTwoDeviceVault)) {
      if (version.id == id) return content(data_of_bytes(version.bytes));
    }
    ADD_FAILURE() << "no history version " << id;
    return {};
  }

  // What the user sees of a vault: its records with their fields, the
  // recycle bin, the categories.
  static std::string content(const VaultData& data) {
    std::string out = "records:";
    for (const Record& r : data.records) {
      out += " " + r.id + "{";
      for (const auto& [key, value] : r.fields) out += key + "=" + value + ";";
      out += "}";
    }
    out += " bin:";
    for (const RecycleBinEntry& e : data.recycle_bin) out += " " + e.id;
    out += " categories:";
    for (const Category& c : data.categories) out += " " + c.id + "/" + c.name + "/" + c.icon;
    return out;
  }

  // `content` with the notes of `record` set to `notes` (empty in the versions).
  static std::string with_notes(std::string content, const std::string& record,
                                const std::string& notes) {
    const std::string from = record + "{notes=;";
    const auto at = content.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) content.replace(at, from.size(), record + "{notes=" + notes + ";");
    return content;
  }

  // Both sessions, both files and the service's current copy hold `expected`.
  void expect_content_everywhere(const std::string& expected, std::string_view row) {
    for (Device* device : {&a_, &b_}) {
      with(*device, [&](UnlockedVault& s) {
        EXPECT_EQ(content(s.data), expected) << row << ": " << device->name << "'s session";
      });
      auto file = read_vault_file(device->vault_path);
      ASSERT_TRUE(file);
      EXPECT_EQ(content(data_of(*file)), expected) << row << ": " << device->name << "'s file";
    }
    auto current = service_.current(kTwoDeviceAccount, kTwoDeviceVault);
    ASSERT_TRUE(current);
    EXPECT_EQ(content(data_of_bytes(current->bytes)), expected) << row << ": the service";
  }

  Result<ServerSyncResult> restore(Device& device, const std::string& id) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    return server_sync_download_backup(device.state.session, id, device.backup_dir.string(),
                                       test_support::HostedSyncStandIn::current_code(kSecret));
  }

  void expect_restored(Device& device, const std::string& id) {
    auto restored = restore(device, id);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->status, "restored_backup") << restored->message;
  }

  // The vault commands as the page calls them.
  void bin(Device& device, std::string_view record_id) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto slot = device.state.session.lock();
    ASSERT_TRUE(delete_record(**slot, record_id));
  }
  void unbin(Device& device, std::string_view record_id) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto slot = device.state.session.lock();
    auto restored = restore_recycle_bin_record(**slot, record_id);
    ASSERT_TRUE(restored) << restored.error();
  }
  void set_icon(Device& device, std::string icon) {
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      for (Category& c : s.data.categories) {
        if (c.id == "cat-1") c.icon = icon;
      }
      ASSERT_TRUE(save_session_after_record_change(s));
    });
  }
};

// B bins a record; A takes that and restores it from the bin, then, before
// syncing, restores a version from before the binning: the record stays out
// of the bin everywhere, although B still holds its deletion. B's edit made
// after the restore follows from it.
TEST_F(HistoryRestore, ARecordRestoredFromTheBinStaysLive) {
  start();
  const std::string version = newest_version();
  bin(b_, "r-1");
  sync_both();
  unbin(a_, "r-1");
  expect_restored(a_, version);
  edit(b_, "notes", "later", "r-2");
  sync_both();
  expect_content_everywhere(with_notes(version_content(version), "r-2", "later"),
                            "restored from the bin");
  edit(a_, "password", "after", "r-1");
  sync_both();
  expect_everywhere("password", "after", "edit after the restore");
}

// A record binned after the version comes back; a version that held it in
// the bin puts it back there although another device took it out since.
TEST_F(HistoryRestore, TheBinIsTheVersionsBin) {
  start();
  const std::string live = newest_version();
  bin(b_, "r-2");
  sync_both();
  const std::string binned = newest_version();
  expect_restored(a_, live);
  sync_both();
  expect_content_everywhere(version_content(live), "binned since");
  expect_restored(b_, binned);
  sync_both();
  expect_content_everywhere(version_content(binned), "version with the bin");
}

// An old icon brought back twice: the second restore of a version with the
// same icon must not let the icon it replaced come back.
TEST_F(HistoryRestore, AValueTheSessionAlreadyHeldIsTheRestoredOne) {
  start();
  const std::string first = newest_version();
  set_icon(a_, "database");
  sync_both();
  expect_restored(a_, first);
  expect_restored(a_, first);
  // B, not yet synced since the icon change, edits another record.
  edit(b_, "notes", "from b", "r-2");
  sync_both();
  for (Device* device : {&a_, &b_}) {
    with(*device, [&](UnlockedVault& s) {
      ASSERT_EQ(s.data.categories.size(), 1u);
      EXPECT_EQ(s.data.categories[0].icon, "server") << device->name;
    });
  }
  EXPECT_EQ(field_on_service("password"), "first");
  EXPECT_EQ(field_on_service("notes", "r-2"), "from b");
}

// Every value of the chosen version wins, also where the other device
// changed it after the version was made and the restoring device shares it
// with that version again (changed back by hand).
TEST_F(HistoryRestore, ChangesOfTheOtherDeviceSinceAreUndone) {
  start();
  const std::string version = newest_version();
  edit(b_, "username", "bob");
  set_icon(b_, "database");
  bin(b_, "r-2");
  sync_both();
  const std::string expected = version_content(version);
  expect_restored(a_, version);
  sync_both();
  expect_content_everywhere(expected, "changes since");
  set_icon(b_, "wallet");
  sync_both();
  with(a_, [&](UnlockedVault& s) { EXPECT_EQ(s.data.categories.at(0).icon, "wallet"); });
}

// A tag the restored version lacks stays removed on the device that held
// it, even where that device tagged the record again before it took the
// restore; its new tag stays.
TEST_F(HistoryRestore, ATagTheVersionLacksStaysRemoved) {
  start();
  const std::string version = newest_version();
  const auto tag = [&](Device& device, const char* name) {
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      s.data.records.front().tags.push_back(name);
      ASSERT_TRUE(save_session_after_record_change(s));
    });
  };
  tag(b_, "since");
  sync_both();
  expect_restored(a_, version);
  tag(b_, "meanwhile");
  sync_both();
  for (Device* device : {&a_, &b_}) {
    with(*device, [&](UnlockedVault& s) {
      EXPECT_EQ(s.data.records.front().tags, std::vector<std::string>{"meanwhile"}) << device->name;
    });
  }
}

// The service took the restored version: storing the merge base afterwards
// failing does not turn the answer into a failure.
TEST_F(HistoryRestore, AnUploadTheServiceTookIsNoFailure) {
  start();
  const std::string version = newest_version();
  edit(a_, "password", "second");
  sync_both();
  use(a_);
  auto base = sync_merge_base_path(kTwoDeviceVault);
  ASSERT_TRUE(base);
  std::optional<Result<ServerSyncResult>> restored;
  interleave(
      a_, test_support::HostedSyncStandIn::Route::kPostBackup,
      [&] { restored.emplace(restore(a_, version)); },
      [&] {
        // A folder with something in it where the base file goes: its rename fails.
        std::filesystem::remove(*base);
        std::filesystem::create_directories(*base / "held");
      });
  ASSERT_TRUE(restored);
  ASSERT_TRUE(*restored) << restored->error();
  EXPECT_EQ((*restored)->status, "restored_backup");
  EXPECT_EQ(field_on_service("password"), "first");
  std::filesystem::remove_all(*base);
  sync_both();
  expect_everywhere("password", "first", "after the base failed");
}

}  // namespace
}  // namespace quillmar
