// Two or three devices with clocks that disagree, editing one record and
// syncing in a random order drawn from a seed, some exchanges held by the
// service while another device runs. The oracle follows what each device
// has seen: after the devices settle they must all hold the service's copy,
// and every field must hold an edit that no later edit (one made after
// seeing it) replaced: the last edit, or one of truly concurrent ones.
//
// The fields are the record's and a category's, a project's and a template
// field's names; one suite tags the record too (a set: no tag added
// anywhere may go); another also removes tags other devices added, adds,
// changes and deletes the record's reminder, and moves a second record
// into the bin, out again and away with the bin's emptying: a removal
// stays unless a change of the same element made without seeing it beat
// it, and every record lists exactly the reminders that name it. The
// switch suite has computers move the vault from hosted sync to folder sync
// (ending the binding first, as the page does) and back (binding the
// service again), so that a computer on the folder carries the others'
// edits across when it comes back.
//
// Every run plays the fixed seeds and two more drawn at random, and prints
// each seed. A failure replays with
//   QUILLMAR_SYNC_SEED=<seed> test_server_sync --gtest_filter='*RandomInterleaving*'
// and QUILLMAR_SYNC_SEEDS=<n> draws n seeds instead of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apple_sync/apple_sync_commands.h"
#include "apple_sync/background.h"
#include "platform/cloud_drive.h"
#include "server_sync/sync_configuration.h"
#include "storage/backup_commands.h"
#include "storage/remote_unlock_access.h"
#include "two_device_support.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;
using testing::Device;
using testing::TwoDeviceSync;
using Route = HostedSyncStandIn::Route;
using Seen = std::set<int>;

// Record fields, then the names of a category, a project and a template field.
constexpr std::array<const char*, 6> kFields = {"username", "password", "notes",
                                                "category", "project",  "template"};
constexpr std::string_view kCategoryId = "c-sync";
constexpr std::string_view kProjectId = "p-sync";
constexpr std::string_view kTemplateId = "t-sync";
constexpr std::array<int, 7> kOffsetsSeconds = {-300, -30, -2, 0, 2, 30, 300};
constexpr int kSteps = 36;
// Clock jumps of hours, days, a month and a year, either way.
constexpr std::array<int, 8> kJumpSeconds = {3 * 3600,   -5 * 3600,   2 * 86400,   -3 * 86400,
                                             31 * 86400, -40 * 86400, 365 * 86400, -365 * 86400};
constexpr std::string_view kBinnedId = "r-0";
constexpr std::array<std::string_view, 2> kChangedPasswords = {"Zt4#mw9Lq2vx8Rnp!",
                                                               "Qv7&kd3Rw8pz2Lmx!"};
constexpr std::string_view kSecondId = "r-2";
// The authenticator a computer binds the service with when it comes back
// from folder sync (standard base64 of 20 key bytes).
constexpr std::string_view kBindSecret = "c3dpdGNoLWJhY2stc2VjcmV0LTIw";

// Remote unlock enrolling a computer that binds the service again: the
// stand-in issues the computer's own pair.
class StandInEnrolment final : public NotBuiltRemoteUnlock {
 public:
  StandInEnrolment(HostedSyncStandIn& service, std::string device_id)
      : service_(service), device_id_(std::move(device_id)) {}

  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view) override {
    auto issued = service_.issue_device_tokens(settings.account_id, settings.vault_id, device_id_);
    return ServerSyncCredentialEnvelope{issued.backup_upload_token, issued.device_sync_token};
  }

 private:
  HostedSyncStandIn& service_;
  std::string device_id_;
};

struct Edit {
  std::string field;
  std::string value;
  Seen seen_before;  // the edits its device had seen when it was made
};

class RandomInterleaving : public TwoDeviceSync {
 protected:
  void SetUp() override {
    TwoDeviceSync::SetUp();
    c_.home = dir_ / c_.name / "home";
    c_.vault_path = dir_ / c_.name / "vaults" / "vault.enc";
    c_.backup_dir = dir_ / c_.name / "backups";
    std::filesystem::create_directories(c_.home);
    std::filesystem::create_directories(c_.vault_path.parent_path());
    c_.tokens = service_.issue_device_tokens(testing::kTwoDeviceAccount, testing::kTwoDeviceVault,
                                             "device-c");
  }

  // Plays one history; the devices' and the service's copies are checked at the end.
  void play(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto pick = [&](std::size_t n) {
      return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
    };
    start_shared_vault(true, true);
    std::vector<Device*> devices = {&a_, &b_};
    // Removals always meet a third device's copy.
    if (pick(2) == 1 || removal_steps_) {
      join_shared_vault(c_);
      devices.push_back(&c_);
    }
    add_named_elements(devices);
    if (::testing::Test::HasFatalFailure()) return;
    if (removal_steps_) add_second_record(devices);
    if (::testing::Test::HasFatalFailure()) return;
    if (jumps_) bin_a_record(devices);
    seen_.assign(devices.size(), Seen{});
    on_folder_.assign(devices.size(), false);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      devices[i]->clock_offset =
          std::chrono::seconds{kOffsetsSeconds[pick(kOffsetsSeconds.size())]};
    }

    // The master password changes at a step drawn for it (on two devices at
    // once in the concurrent histories).
    const int change_at = password_changes_ > 0 ? static_cast<int>(pick(kSteps)) : -1;
    for (int step = 0; step < kSteps; ++step) {
      if (step == change_at) {
        const std::size_t first = pick(devices.size());
        change_password_on(*devices[first], kChangedPasswords[0]);
        if (password_changes_ > 1) {
          const std::size_t second = (first + 1 + pick(devices.size() - 1)) % devices.size();
          change_password_on(*devices[second], kChangedPasswords[1]);
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
      const std::size_t d = pick(devices.size());
      if (switch_steps_ && pick(8) == 0) {
        if (on_folder_[d]) {
          switch_to_hosted(*devices[d], d);
        } else {
          switch_to_folder(*devices[d], d);
        }
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (undo_steps_ && pick(5) == 0) {
        make_undo(*devices[d], d, kFields[pick(kFields.size())], step);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (removal_steps_ && pick(3) == 0) {
        switch (pick(3)) {
          case 0:
            change_tags(*devices[d], d, step, pick(2) == 0, pick(8));
            break;
          case 1:
            change_reminder(*devices[d], d, step, pick(2) == 0);
            break;
          default:
            change_second_record(*devices[d], d, step, pick(2) == 0);
            break;
        }
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      switch (pick(11)) {
        case 0:  // the device's clock is set anew (it may jump back)
          devices[d]->clock_offset =
              std::chrono::seconds{jumps_ ? kJumpSeconds[pick(kJumpSeconds.size())]
                                          : kOffsetsSeconds[pick(kOffsetsSeconds.size())]};
          break;
        case 10:
          if (tag_steps_) {
            add_tag(*devices[d], d, step);
          } else {
            exchange(*devices[d], d);
          }
          break;
        case 1:
        case 2:
        case 3:
        case 4:
          make_edit(*devices[d], d, kFields[pick(kFields.size())], step);
          break;
        case 5: {  // d's exchange is held while another device edits and syncs
          const std::size_t other = (d + 1 + pick(devices.size() - 1)) % devices.size();
          held_exchange(*devices[d], d, *devices[other], other, kFields[pick(kFields.size())],
                        step);
          break;
        }
        default:
          exchange(*devices[d], d);
          break;
      }
      if (restore_steps_ && pick(6) == 0) {
        const std::size_t u = pick(devices.size());
        backup_or_restore(*devices[u], u);
      }
      if (jumps_ && pick(4) == 0) {
        const std::size_t u = pick(devices.size());
        Device& device = *devices[u];
        log_ << device.name << " unlocks\n";
        unlock(device);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }

    // Settle: every device runs until nothing changes; one on the folder
    // takes what the folder holds and comes back to the service with it.
    for (Device* device : devices) device->clock_offset = std::chrono::seconds{0};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!on_folder_[i]) continue;
      folder_pass(*devices[i], i);
      switch_to_hosted(*devices[i], i);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < devices.size(); ++i) exchange(*devices[i], i);
    }
    if (password_changes_ > 1) keep_cloud_versions(devices);
    check(devices);
    check_passwords(devices);
  }

 protected:
  // Clock jumps and unlocks are drawn, and a record binned at the start must
  // stay in every bin: the history lasts minutes, a right clock keeps it 30 days.
  bool jumps_ = false;
  // Histories with undo steps as well (their own seeds).
  bool undo_steps_ = false;
  // Histories that tag the record too.
  bool tag_steps_ = false;
  // Master password changes in the history: none, one, or two made at once
  // on two devices.
  int password_changes_ = 0;
  // Histories that also remove tags, change and delete a reminder and bin,
  // restore and purge a second record.
  bool removal_steps_ = false;
  // Histories in which devices take local backups and restore them.
  bool restore_steps_ = false;
  // Histories in which devices switch to folder sync and back; the folder
  // they share then.
  bool switch_steps_ = false;
  std::optional<platform::FolderCloudDrive> drive_;
  std::optional<platform::ScopedCloudDrive> use_drive_;

 private:
  // A category, a project and a template with two fields, on every device.
  void add_named_elements(const std::vector<Device*>& devices) {
    with(a_, [&](UnlockedVault& s) {
      const std::string now = now_rfc3339();
      s.data.categories.push_back(Category{.id = std::string(kCategoryId),
                                           .name = "category",
                                           .created_at = now,
                                           .updated_at = now});
      s.data.projects.push_back(Project{
          .id = std::string(kProjectId), .name = "project", .created_at = now, .updated_at = now});
      Template t;
      t.id = std::string(kTemplateId);
      t.name = "template";
      t.fields = {TemplateField::make("first", "First", "text", false, false, {}),
                  TemplateField::make("second", "Second", "text", false, false, {})};
      t.created_at = now;
      t.updated_at = now;
      s.data.templates.push_back(std::move(t));
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    for (Device* device : devices) ASSERT_TRUE(auto_sync(*device));
  }

  // The value of one of kFields in a document.
  static std::string value_of(const VaultData& data, std::string_view field) {
    const auto named = [](const auto& list, std::string_view id) {
      for (const auto& element : list) {
        if (element.id == id) return element.name;
      }
      return std::string("<none>");
    };
    if (field == "category") return named(data.categories, kCategoryId);
    if (field == "project") return named(data.projects, kProjectId);
    if (field == "template") {
      for (const Template& t : data.templates) {
        if (t.id != kTemplateId) continue;
        for (const TemplateField& f : t.fields) {
          if (f.key == "second") return f.label;
        }
      }
      return "<none>";
    }
    return field_of(data, field, "r-1");
  }

  std::string value_in_session(Device& device, std::string_view field) {
    std::string value;
    with(device, [&](UnlockedVault& s) { value = value_of(s.data, field); });
    return value;
  }
  std::string value_on_disk(Device& device, std::string_view field) {
    auto file = read_vault_file(device.vault_path);
    return file ? value_of(data_of(*file), field) : "<unreadable>";
  }
  std::string value_on_service(std::string_view field) {
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    return current ? value_of(data_of_bytes(current->bytes), field) : "<no current copy>";
  }

  // An edit of one of kFields, saved as the commands save it.
  void set_value(Device& device, std::string_view field, const std::string& value) {
    if (field != "category" && field != "project" && field != "template") {
      edit(device, field, value);
      return;
    }
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      const std::string now = now_rfc3339();
      const auto rename = [&](auto& list, std::string_view id) {
        for (auto& element : list) {
          if (element.id != id) continue;
          element.name = value;
          element.updated_at = now;
        }
      };
      if (field == "category") rename(s.data.categories, kCategoryId);
      if (field == "project") rename(s.data.projects, kProjectId);
      if (field == "template") {
        for (Template& t : s.data.templates) {
          if (t.id != kTemplateId) continue;
          for (TemplateField& f : t.fields) {
            if (f.key == "second") f.label = value;
          }
          t.updated_at = now;
        }
      }
      auto saved = save_session_after_record_change(s);
      ASSERT_TRUE(saved) << device.name << ": " << saved.error();
    });
  }

  void add_tag(Device& device, std::size_t d, int step) {
    const std::string tag = device.name + "-tag-" + std::to_string(step);
    log_ << device.name << " tags " << tag << "\n";
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      for (Record& r : s.data.records) {
        if (r.id == "r-1") r.tags.push_back(tag);
      }
      auto saved = save_session_after_record_change(s);
      ASSERT_TRUE(saved) << device.name << ": " << saved.error();
    });
    tags_.push_back(tag);
    if (removal_steps_) note_state(d, "tag " + tag, "present");
  }

  static std::vector<std::string> tags_of(const VaultData& data) {
    for (const Record& r : data.records) {
      if (r.id == "r-1") return r.tags;
    }
    return {};
  }

  // An element's state each removal or change leaves, recorded like an
  // edit: the oracle allows the states no later step (one made after
  // seeing it) replaced.
  void note_state(std::size_t d, std::string element, std::string state) {
    edits_.push_back({std::move(element), std::move(state), seen_[d]});
    seen_[d].insert(static_cast<int>(edits_.size()) - 1);
  }

  template <class F>
  void save_change(Device& device, std::size_t d, F&& change) {
    clock_.advance(std::chrono::seconds{1});
    with(device, [&](UnlockedVault& s) {
      change(s.data);
      auto saved = save_session_after_record_change(s);
      ASSERT_TRUE(saved) << device.name << ": " << saved.error();
    });
  }

  static Record* record_in(VaultData& data, std::string_view id) {
    for (Record& r : data.records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  // Adds a tag, or removes one the device holds (any device's).
  void change_tags(Device& device, std::size_t d, int step, bool remove, std::size_t which) {
    std::vector<std::string> held;
    with(device, [&](UnlockedVault& s) { held = tags_of(s.data); });
    if (!remove || held.empty()) {
      add_tag(device, d, step);
      return;
    }
    const std::string tag = held[which % held.size()];
    log_ << device.name << " removes tag " << tag << "\n";
    save_change(device, d, [&](VaultData& data) {
      if (Record* r = record_in(data, "r-1")) std::erase(r->tags, tag);
    });
    note_state(d, "tag " + tag, "absent");
  }

  // Adds the record's reminder when it has none, else changes its date or
  // deletes it, as the reminder commands do.
  void change_reminder(Device& device, std::size_t d, int step, bool remove) {
    std::string id;
    with(device, [&](UnlockedVault& s) {
      if (Record* r = record_in(s.data, "r-1"); r && !r->reminder_ids.empty()) {
        id = r->reminder_ids.front();
      }
    });
    if (id.empty()) {
      id = device.name + "-reminder-" + std::to_string(step);
      log_ << device.name << " adds reminder " << id << "\n";
      save_change(device, d, [&](VaultData& data) {
        Record* r = record_in(data, "r-1");
        if (!r) return;
        Reminder reminder = Reminder::make_default();
        reminder.id = id;
        reminder.record_id = r->id;
        reminder.remind_at = "2027-01-01T09:00:00Z";
        data.reminders.push_back(std::move(reminder));
        r->reminder_ids.push_back(id);
        r->reminder_enabled = true;
      });
      note_state(d, "reminder " + id, "present");
      return;
    }
    if (remove) {
      log_ << device.name << " deletes reminder " << id << "\n";
      save_change(device, d, [&](VaultData& data) {
        std::erase_if(data.reminders, [&](const Reminder& m) { return m.id == id; });
        for (Record& r : data.records) {
          std::erase(r.reminder_ids, id);
          r.reminder_enabled = !r.reminder_ids.empty();
        }
        data.sync_tombstones.push_back({"reminder", id, now_rfc3339_nanos()});
      });
      note_state(d, "reminder " + id, "absent");
      return;
    }
    const std::string date = "2027-02-" + std::to_string(10 + step % 18) + "T09:00:00Z";
    log_ << device.name << " moves reminder " << id << " to " << date << "\n";
    save_change(device, d, [&](VaultData& data) {
      for (Reminder& m : data.reminders) {
        if (m.id != id) continue;
        m.remind_at = date;
        m.updated_at = now_rfc3339();
      }
    });
    note_state(d, "reminder " + id, "present");
  }

  void add_second_record(const std::vector<Device*>& devices) {
    with(a_, [&](UnlockedVault& s) {
      // Filed as the first one is, and normalised as every device's copy
      // will be, so that no device stamps it without a user's change.
      Record r = *record_in(s.data, "r-1");
      r.id = std::string(kSecondId);
      r.title = "second";
      r.tags.clear();
      r.reminder_ids.clear();
      r.reminder_enabled = false;
      s.data.records.push_back(std::move(r));
      normalize_vault(s.data);
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    for (Device* device : devices) ASSERT_TRUE(auto_sync(*device));
  }

  // Where the second record is in a document: "active", "bin" or "gone".
  static std::string second_record_state(const VaultData& data) {
    for (const Record& r : data.records) {
      if (r.id == kSecondId) return "active";
    }
    for (const RecycleBinEntry& e : data.recycle_bin) {
      if (e.id == kSecondId) return "bin";
    }
    return "gone";
  }

  // Edits the second record, moves it into the bin or out again, or
  // empties the bin it lies in.
  void change_second_record(Device& device, std::size_t d, int step, bool move) {
    std::string state;
    with(device, [&](UnlockedVault& s) { state = second_record_state(s.data); });
    if (state == "gone") {
      exchange(device, d);
      return;
    }
    if (state == "active" && !move) {
      const std::string title = device.name + "-" + std::to_string(step);
      log_ << device.name << " renames the second record " << title << "\n";
      save_change(device, d, [&](VaultData& data) {
        Record* r = record_in(data, kSecondId);
        r->title = title;
        r->updated_at = now_rfc3339();
      });
      note_state(d, "second record", "kept");
      return;
    }
    if (state == "active") {
      log_ << device.name << " bins the second record\n";
      save_change(device, d, [&](VaultData& data) {
        auto at = std::find_if(data.records.begin(), data.records.end(),
                               [](const Record& r) { return r.id == kSecondId; });
        RecycleBinEntry entry;
        entry.id = at->id;
        entry.record = *at;
        entry.deleted_at = now_rfc3339_nanos();
        entry.purge_at = purge_time_after(utc_now());
        data.records.erase(at);
        data.recycle_bin.push_back(std::move(entry));
      });
      note_state(d, "second record", "kept");
      return;
    }
    if (move) {
      log_ << device.name << " restores the second record\n";
      save_change(device, d, [&](VaultData& data) {
        auto at = std::find_if(data.recycle_bin.begin(), data.recycle_bin.end(),
                               [](const RecycleBinEntry& e) { return e.id == kSecondId; });
        Record r = at->record;
        r.updated_at = now_rfc3339();
        data.recycle_bin.erase(at);
        data.records.push_back(std::move(r));
      });
      note_state(d, "second record", "kept");
      return;
    }
    log_ << device.name << " empties the bin\n";
    save_change(device, d, [&](VaultData& data) {
      for (const RecycleBinEntry& e : data.recycle_bin) {
        data.sync_tombstones.push_back({"record", e.record.id, now_rfc3339_nanos()});
      }
      data.recycle_bin.clear();
    });
    note_state(d, "second record", "gone");
  }

  // Whether `state` is one the oracle allows for `element`: the states of
  // its steps that no later step replaced (none recorded: anything).
  bool state_allowed(const std::string& element, std::string_view state) const {
    std::vector<std::string> allowed;
    for (std::size_t i = 0; i < edits_.size(); ++i) {
      if (edits_[i].field != element) continue;
      bool replaced = false;
      for (const Edit& later : edits_) {
        replaced = replaced ||
                   (later.field == element && later.seen_before.count(static_cast<int>(i)) > 0);
      }
      if (!replaced) allowed.push_back(edits_[i].value);
    }
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), state) != allowed.end();
  }

  // Every reminder names an active record that lists it, and every listed
  // reminder exists and names the record; the reminders as text, for
  // comparing copies.
  static std::string reminders_checked(const VaultData& data, std::string_view where) {
    std::string text;
    for (const Reminder& m : data.reminders) {
      const Record* r = nullptr;
      for (const Record& record : data.records) {
        if (record.id == m.record_id) r = &record;
      }
      EXPECT_TRUE(r && std::find(r->reminder_ids.begin(), r->reminder_ids.end(), m.id) !=
                           r->reminder_ids.end())
          << "reminder " << m.id << " has no record listing it in " << where;
      text += m.id + "@" + m.remind_at + " ";
    }
    for (const Record& r : data.records) {
      for (const std::string& id : r.reminder_ids) {
        EXPECT_TRUE(
            std::any_of(data.reminders.begin(), data.reminders.end(),
                        [&](const Reminder& m) { return m.id == id && m.record_id == r.id; }))
            << "record " << r.id << " lists the missing reminder " << id << " in " << where;
      }
    }
    return text;
  }

  void check_removals(const std::vector<Device*>& devices, const VaultData& service) {
    const std::vector<std::string> tags = tags_of(service);
    std::set<std::string> every_tag(tags_.begin(), tags_.end());
    for (const std::string& tag : every_tag) {
      const bool present = std::find(tags.begin(), tags.end(), tag) != tags.end();
      EXPECT_TRUE(state_allowed("tag " + tag, present ? "present" : "absent"))
          << "tag " << tag << (present ? " came back" : " lost");
    }
    std::set<std::string> reminder_ids;
    for (const Edit& e : edits_) {
      if (e.field.starts_with("reminder ")) reminder_ids.insert(e.field.substr(9));
    }
    for (const std::string& id : reminder_ids) {
      const bool present = std::any_of(service.reminders.begin(), service.reminders.end(),
                                       [&](const Reminder& m) { return m.id == id; });
      EXPECT_TRUE(state_allowed("reminder " + id, present ? "present" : "absent"))
          << "reminder " << id << (present ? " came back" : " lost");
    }
    const std::string second = second_record_state(service);
    EXPECT_TRUE(state_allowed("second record", second == "gone" ? "gone" : "kept"))
        << "the second record is " << second;
    const std::string reminders = reminders_checked(service, "the service's copy");
    for (Device* device : devices) {
      with(*device, [&](UnlockedVault& s) {
        EXPECT_EQ(reminders_checked(s.data, device->name + "'s session"), reminders)
            << "reminders in " << device->name << "'s session";
        EXPECT_EQ(second_record_state(s.data), second)
            << "second record in " << device->name << "'s session";
      });
    }
  }

  void bin_a_record(const std::vector<Device*>& devices) {
    with(a_, [&](UnlockedVault& s) {
      RecycleBinEntry entry;
      entry.id = std::string(kBinnedId);
      entry.record.id = entry.id;
      entry.record.title = "binned";
      entry.record.fields = {{"password", "kept"}};
      entry.deleted_at = now_rfc3339();
      entry.purge_at = purge_time_after(utc_now());
      s.data.recycle_bin.push_back(std::move(entry));
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    for (Device* device : devices) ASSERT_TRUE(auto_sync(*device));
  }

  static bool holds_binned(const VaultData& data) {
    return std::any_of(data.recycle_bin.begin(), data.recycle_bin.end(),
                       [](const RecycleBinEntry& e) { return e.id == kBinnedId; });
  }

  void check_binned(const std::vector<Device*>& devices) {
    for (Device* device : devices) {
      with(*device, [&](UnlockedVault& s) {
        EXPECT_TRUE(holds_binned(s.data)) << "binned record purged in " << device->name;
      });
    }
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    ASSERT_TRUE(current);
    EXPECT_TRUE(holds_binned(data_of_bytes(current->bytes)))
        << "binned record purged on the service";
  }

  // A device's first draw takes a local backup of its file (the values it
  // holds noted), its second restores it and unlocks again. The restore is
  // the device's newest change: an edit of every field to the backup's
  // value, made having seen all the device had seen.
  void backup_or_restore(Device& device, std::size_t d) {
    const std::filesystem::path backup = dir_ / (device.name + "-backup.enc");
    auto taken = backups_.find(d);
    if (taken == backups_.end()) {
      log_ << device.name << " takes a local backup\n";
      std::filesystem::copy_file(device.vault_path, backup,
                                 std::filesystem::copy_options::overwrite_existing);
      std::map<std::string, std::string> values;
      for (const char* field : kFields) values[field] = value_on_disk(device, field);
      backups_.emplace(d, std::move(values));
      return;
    }
    log_ << device.name << " restores its local backup\n";
    clock_.advance(std::chrono::seconds{1});
    use(device);
    ServerSyncSettings kept;
    {
      auto slot = device.state.session.lock();
      ASSERT_TRUE(slot && **slot);
      kept = (***slot).data.server_sync;
      auto restored = restore_encrypted_backup(**slot, backup.string(), device.vault_path.string());
      ASSERT_TRUE(restored) << device.name << ": " << restored.error();
    }
    device.state.save_steps = &steps_;
    auto opened = unlock_vault(device.state, SecretString(testing::kTwoDevicePassword),
                               device.vault_path.string());
    ASSERT_TRUE(opened) << device.name << ": " << opened.error();
    with(device, [&](UnlockedVault& s) { s.data.server_sync = kept; });
    for (const auto& [field, value] : taken->second) {
      edits_.push_back({field, value, seen_[d]});
      seen_[d].insert(static_cast<int>(edits_.size()) - 1);
    }
    backups_.erase(taken);
  }

  // A change made and, a second later, undone: two edits, the second one
  // back to the value the device held.
  void make_undo(Device& device, std::size_t d, std::string field, int step) {
    log_ << device.name << " changes " << field << " and back\n";
    std::string before = value_in_session(device, field);
    make_edit(device, d, field, step);
    set_value(device, field, before);
    edits_.push_back({std::move(field), std::move(before), seen_[d]});
    seen_[d].insert(static_cast<int>(edits_.size()) - 1);
  }

  void make_edit(Device& device, std::size_t d, std::string field, int step) {
    std::string value = device.name + "-" + std::to_string(step);
    log_ << device.name << " sets " << field << " to " << value << "\n";
    set_value(device, field, value);
    edits_.push_back({std::move(field), std::move(value), seen_[d]});
    seen_[d].insert(static_cast<int>(edits_.size()) - 1);
  }

  // What a finished exchange of device d tells about what it and the
  // service now hold; `looked` is what the service held when d looked.
  void account(const Result<ServerSyncResult>& answer, std::size_t d, const Seen& looked) {
    if (!answer) {
      log_ << "  failed: " << answer.error() << "\n";
      return;
    }
    const std::string& status = answer->status;
    log_ << "  " << status << "\n";
    if (status == "downloaded") {
      seen_[d] = looked;
    } else if (status == "uploaded") {
      service_seen_ = seen_[d];
    } else if (status == "merged") {
      seen_[d].insert(looked.begin(), looked.end());
      service_seen_ = seen_[d];
    }
  }

  void exchange(Device& device, std::size_t d) {
    if (on_folder_[d]) {
      folder_pass(device, d);
      return;
    }
    log_ << device.name << " syncs\n";
    const Seen looked = service_seen_;
    account(auto_sync(device), d, looked);
  }

  void held_exchange(Device& first, std::size_t d, Device& other, std::size_t o, std::string field,
                     int step) {
    if (on_folder_[d]) {
      // No request of the service to hold: the folder pass, then the other.
      folder_pass(first, d);
      make_edit(other, o, field, step);
      exchange(other, o);
      return;
    }
    log_ << first.name << " syncs, held while " << other.name << " edits " << field
         << " and syncs\n";
    const Seen looked = service_seen_;
    Result<ServerSyncResult> answer = fail(std::string("not run"));
    clock_.advance(std::chrono::seconds{1});
    interleave(
        first, Route::kGetVault,
        [&] { answer = server_sync_auto_background(first.state, first.backup_dir.string()); },
        [&] {
          make_edit(other, o, field, step);
          exchange(other, o);
        });
    log_ << first.name << "'s held exchange:";
    account(answer, d, looked);
  }

  // The page's periodic folder pass: the computer takes what the folder
  // holds and the folder what it holds.
  void folder_pass(Device& device, std::size_t d) {
    log_ << device.name << " passes through the folder\n";
    clock_.advance(sync_step_);
    use(device);
    auto passed = apple_sync_background(device.state, std::nullopt);
    if (!passed) {
      log_ << "  failed: " << passed.error() << "\n";
      return;
    }
    log_ << "  " << passed->status << (passed->uploaded ? ", published" : "") << "\n";
    seen_[d].insert(folder_seen_.begin(), folder_seen_.end());
    folder_seen_ = seen_[d];
  }

  // As the page switches folder sync on while the service is bound: the
  // binding ends (server_sync_disconnect), then folder sync goes on with
  // its first pass.
  void switch_to_folder(Device& device, std::size_t d) {
    log_ << device.name << " ends the binding and switches folder sync on\n";
    clock_.advance(std::chrono::seconds{1});
    use(device);
    {
      auto slot = device.state.session.lock();
      ASSERT_TRUE(slot && **slot);
      auto ended = server_sync_disconnect(**slot);
      ASSERT_TRUE(ended) << device.name << ": " << ended.error();
    }
    auto on = apple_sync_set_enabled(device.state, true, std::nullopt);
    ASSERT_TRUE(on) << device.name << ": " << on.error();
    on_folder_[d] = true;
    log_ << "  " << on->status << (on->uploaded ? ", published" : "") << "\n";
    seen_[d].insert(folder_seen_.begin(), folder_seen_.end());
    folder_seen_ = seen_[d];
  }

  // Folder sync off, the service bound again with the authenticator, and
  // automatic sync switched on as the page offers.
  void switch_to_hosted(Device& device, std::size_t d) {
    log_ << device.name << " switches folder sync off and binds the service again\n";
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto off = apple_sync_set_enabled(device.state, false, std::nullopt);
    ASSERT_TRUE(off) << device.name << ": " << off.error();
    ServerSyncConfigInput input;
    input.account_id = std::string(testing::kTwoDeviceAccount);
    input.vault_id = std::string(testing::kTwoDeviceVault);
    input.sync_token.append(testing::kTwoDeviceSyncToken);
    input.totp_secret.append(kBindSecret);
    input.totp_code.append(HostedSyncStandIn::current_code(kBindSecret));
    StandInEnrolment enrolment(service_, "device-" + device.name);
    auto bound = server_sync_configure(device.state.session, enrolment, input);
    ASSERT_TRUE(bound) << device.name << ": " << bound.error();
    set_automatic(device, true);
    on_folder_[d] = false;
  }

  void change_password_on(Device& device, std::string_view password) {
    log_ << device.name << " changes the master password to " << password << "\n";
    auto changed = change_password(device, testing::kTwoDevicePassword, password);
    ASSERT_TRUE(changed) << device.name << ": " << changed.error();
    set_.push_back(std::string(password));
  }

  // Two changes that met: each device left in conflict keeps the cloud
  // version, as the user is asked to choose, by the page's forced download,
  // however many saves it made since. What it had not sent is given up by
  // that choice.
  void keep_cloud_versions(const std::vector<Device*>& devices) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      Device& device = *devices[i];
      if (status_of(device) != "conflict") continue;
      log_ << device.name << " keeps the cloud version\n";
      clock_.advance(std::chrono::seconds{1});
      use(device);
      auto kept = server_sync_download(device.state.session, true, device.backup_dir.string(), "");
      ASSERT_TRUE(kept) << device.name << ": " << kept.error();
      given_up_.insert(seen_[i].begin(), seen_[i].end());
      seen_[i] = service_seen_;
    }
    for (int i : service_seen_) given_up_.erase(i);
    for (std::size_t i = 0; i < devices.size(); ++i) exchange(*devices[i], i);
  }

  // Offline, every device's file and the service's copy open with the
  // password that won and with no other one.
  void check_passwords(const std::vector<Device*>& devices) {
    if (set_.empty()) return;
    SCOPED_TRACE(log_.str());
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    ASSERT_TRUE(current);
    auto served = VaultFile::from_json_bytes(current->bytes);
    ASSERT_TRUE(served);
    // With one change the last set; with two, whichever the service took.
    std::vector<std::string> candidates = set_;
    candidates.push_back(std::string(testing::kTwoDevicePassword));
    std::string winner;
    for (const std::string& password : set_) {
      if (opens(*served, password)) winner = password;
    }
    if (set_.size() == 1) EXPECT_EQ(winner, set_.front()) << "the service's copy";
    ASSERT_FALSE(winner.empty()) << "the service's copy opens with no new password";
    const auto expect_only_winner = [&](const VaultFile& file, const std::string& where) {
      for (const std::string& password : candidates) {
        EXPECT_EQ(opens(file, password), password == winner) << where << " with " << password;
      }
    };
    expect_only_winner(*served, "the service's copy");
    for (Device* device : devices) {
      auto file = read_vault_file(device->vault_path);
      ASSERT_TRUE(file);
      expect_only_winner(*file, device->name + "'s file");
    }
  }

  void check(const std::vector<Device*>& devices) {
    SCOPED_TRACE(log_.str());
    if (jumps_) check_binned(devices);
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    ASSERT_TRUE(current);
    const VaultData service = data_of_bytes(current->bytes);
    const std::vector<std::string> tags = tags_of(service);
    if (removal_steps_) {
      check_removals(devices, service);
    } else {
      for (const std::string& tag : tags_) {
        EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << "tag " << tag << " lost";
      }
    }
    for (Device* device : devices) {
      with(*device, [&](UnlockedVault& s) {
        EXPECT_EQ(tags_of(s.data), tags) << "tags in " << device->name << "'s session";
      });
    }
    for (const char* field : kFields) {
      const std::string on_service = value_on_service(field);
      for (Device* device : devices) {
        EXPECT_EQ(value_in_session(*device, field), on_service)
            << field << " in " << device->name << "'s session";
        EXPECT_EQ(value_on_disk(*device, field), on_service)
            << field << " in " << device->name << "'s file";
      }
      // The edits of the field that no later edit of it replaced.
      std::vector<std::string> allowed;
      for (std::size_t i = 0; i < edits_.size(); ++i) {
        if (edits_[i].field != field || given_up_.count(static_cast<int>(i)) > 0) continue;
        bool replaced = false;
        for (std::size_t j = 0; j < edits_.size(); ++j) {
          const Edit& later = edits_[j];
          replaced =
              replaced || (later.field == field && given_up_.count(static_cast<int>(j)) == 0 &&
                           later.seen_before.count(static_cast<int>(i)) > 0);
        }
        if (!replaced) allowed.push_back(edits_[i].value);
      }
      if (allowed.empty()) continue;
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), on_service), allowed.end())
          << field << " is " << on_service
          << ", an edit replaced later or none; allowed: " << ::testing::PrintToString(allowed);
    }
  }

  Device c_{"c"};
  // Which devices are on folder sync now, and what the folder's copy has seen.
  std::vector<bool> on_folder_;
  Seen folder_seen_;
  // The master passwords set in the history, in order.
  std::vector<std::string> set_;
  // Edits a device gave up by keeping the cloud version.
  Seen given_up_;
  // Each device's backup not yet restored: the values it holds.
  std::map<std::size_t, std::map<std::string, std::string>> backups_;
  std::vector<std::string> tags_;
  std::vector<Seen> seen_;
  Seen service_seen_;
  std::vector<Edit> edits_;
  std::ostringstream log_;
};

// Seed 8 lost an edit while stamps followed the raw clocks. Fixed seeds
// alone hid losses that fresh ones found: every run draws some too.
std::vector<std::uint64_t> seeds(std::vector<std::uint64_t> list = {1, 2, 3, 8}) {
  if (const char* one = std::getenv("QUILLMAR_SYNC_SEED")) return {std::strtoull(one, nullptr, 10)};
  long fresh = 2;
  if (const char* more = std::getenv("QUILLMAR_SYNC_SEEDS")) fresh = std::strtol(more, nullptr, 10);
  std::random_device device;
  for (; fresh > 0; --fresh) {
    const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
    std::cout << "fresh seed " << seed << std::endl;
    list.push_back(seed);
  }
  return list;
}

class RandomInterleavingSeeds : public RandomInterleaving,
                                public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RandomInterleavingSeeds, EveryDeviceEndsWithTheLastEditOfEachField) {
  std::cout << "seed " << GetParam() << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomInterleavingSeeds, ::testing::ValuesIn(seeds()));

class RandomClockJumpSeeds : public RandomInterleaving,
                             public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  void SetUp() override {
    RandomInterleaving::SetUp();
    jumps_ = true;
    restore_steps_ = true;
  }
};

TEST_P(RandomClockJumpSeeds, NothingIsPurgedAndEveryDeviceEndsWithTheLastEditOfEachField) {
  std::cout << "seed " << GetParam() << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomClockJumpSeeds, ::testing::ValuesIn(seeds()));

// The same with changes that are made and undone: a newer undo of one
// field never takes away another field's edit.
class RandomInterleavingWithUndoSeeds : public RandomInterleavingSeeds {};

TEST_P(RandomInterleavingWithUndoSeeds, EveryDeviceEndsWithTheLastEditOfEachField) {
  std::cout << "seed " << GetParam() << " with undo steps" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with undo steps");
  undo_steps_ = true;
  play(GetParam());
}

// Seeds 5350173678664536030 and 9991007589638550313 lost another field's
// edit to a newer undo.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomInterleavingWithUndoSeeds,
                         ::testing::ValuesIn(seeds({1, 2, 5350173678664536030u,
                                                    9991007589638550313u})));

// Tags added on every device stay, with clock jumps. Seeds
// 10463762002657811029 and 14767595120353739019 lost a tag added while
// another device's exchange was held.
class RandomTagSeeds : public RandomInterleaving,
                       public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RandomTagSeeds, NoTagAddedAnywhereIsLost) {
  std::cout << "seed " << GetParam() << " with tag steps" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with tag steps");
  jumps_ = true;
  tag_steps_ = true;
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTagSeeds,
                         ::testing::ValuesIn(seeds({1, 10463762002657811029u,
                                                    14767595120353739019u})));

// A master password change among the edits, on any device at any step:
// every copy ends under the new password, none under the old one, and no
// edit is lost.
class RandomPasswordChangeSeeds : public RandomInterleaving,
                                  public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RandomPasswordChangeSeeds, EveryCopyEndsUnderTheLastPasswordWithEveryEdit) {
  std::cout << "seed " << GetParam() << " with a password change" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with a password change");
  password_changes_ = 1;
  play(GetParam());
}

// Seed 12639204777871914055 left the changer in conflict for good after a
// held exchange of another device uploaded over its change.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomPasswordChangeSeeds,
                         ::testing::ValuesIn(seeds({1, 2, 3, 8, 12639204777871914055u})));

// Two devices changing it at once: the service takes one, the other device
// is asked to choose and keeps the cloud version; every copy then opens
// with the password the service took, and only what that device gave up is gone.
class RandomConcurrentPasswordChangeSeeds : public RandomInterleaving,
                                            public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RandomConcurrentPasswordChangeSeeds, EveryCopyEndsUnderOnePassword) {
  std::cout << "seed " << GetParam() << " with two password changes" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with two password changes");
  password_changes_ = 2;
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomConcurrentPasswordChangeSeeds, ::testing::ValuesIn(seeds()));

// Tags removed that other devices added, a reminder added, changed and
// deleted, and a second record binned, restored and purged by emptying the
// bin, with three devices and clocks apart.
class RandomRemovalSeeds : public RandomInterleaving,
                           public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RandomRemovalSeeds, RemovalsStayAndRemindersAgree) {
  std::cout << "seed " << GetParam() << " with removals" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with removals");
  tag_steps_ = true;
  removal_steps_ = true;
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRemovalSeeds, ::testing::ValuesIn(seeds({1, 2, 3, 4})));

// The removal histories with computers switching the vault to folder sync
// and back now and then: what a computer saved on the folder reaches the
// service's computers once it comes back, and nothing saved is lost.
class RandomSyncSwitchSeeds : public RandomInterleaving,
                              public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  void SetUp() override {
    RandomInterleaving::SetUp();
    std::filesystem::create_directories(dir_ / "drive");
    drive_.emplace(std::chrono::milliseconds(0), dir_ / "drive");
    use_drive_.emplace(*drive_);
  }
  void TearDown() override {
    use_drive_.reset();
    drive_.reset();
    RandomInterleaving::TearDown();
  }
};

TEST_P(RandomSyncSwitchSeeds, WhatAComputerSavedOnTheFolderReachesEveryComputer) {
  std::cout << "seed " << GetParam() << " with switches between the syncs" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with switches between the syncs");
  tag_steps_ = true;
  removal_steps_ = true;
  switch_steps_ = true;
  play(GetParam());
}

// The same with one master password change, on either sync: a change made
// on the folder reaches the service's computers with the computer that
// carries it back, and every copy ends under the new password.
TEST_P(RandomSyncSwitchSeeds, APasswordChangedOnEitherSyncReachesEveryCopy) {
  std::cout << "seed " << GetParam() << " with switches and a password change" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with switches and a password change");
  tag_steps_ = true;
  removal_steps_ = true;
  switch_steps_ = true;
  password_changes_ = 1;
  play(GetParam());
}

// Seed 5332938387117311664 brought back a reminder deleted on the service
// side: the computer that carried it in from the folder took its own list
// whole, the service's being equal to the base but for the deletion.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSyncSwitchSeeds,
                         ::testing::ValuesIn(seeds({1, 2, 3, 4, 5332938387117311664u})));

}  // namespace
}  // namespace quillmar
