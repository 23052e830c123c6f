// Two or three computers sharing one vault through one folder, editing the
// record's fields, the category, the project, the template and the tags,
// moving the record into the recycle bin and out again, and passing in a
// random order drawn from a seed, with clocks right or up to five minutes
// apart. The oracle follows what each computer has seen: after they settle
// every computer holds the same document, every value holds an edit that no
// later edit (one made after seeing it) replaced, and every tag added stays.
//
// Every run prints its seeds: the fixed ones and two drawn at random. A
// failure replays with
//   QUILLMAR_SYNC_SEED=<seed> test_apple_sync --gtest_filter='*FolderRandom*'
// and QUILLMAR_SYNC_SEEDS=<n> draws n seeds instead of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple_sync/folder_devices_support.h"
#include "common/time.h"
#include "storage/backup_commands.h"

namespace quillmar::testing {
namespace {

using Seen = std::set<int>;

// One value a user edits: how to read and how to set it on a document.
struct Slot {
  const char* name;
  std::function<std::string(const VaultData&)> get;
  std::function<void(VaultData&, const std::string&)> set;
};

using Test = FolderDevicesTest;
Category& category(const VaultData& d) { return Test::category(const_cast<VaultData&>(d)); }
Project& project(const VaultData& d) { return Test::project(const_cast<VaultData&>(d)); }
Template& templ(const VaultData& d) { return Test::templ(const_cast<VaultData&>(d)); }

// The record the slots edit, active or in the bin.
const Record* find_record(const VaultData& d, std::string_view id = "rec-1") {
  for (const Record& r : d.records) {
    if (r.id == id) return &r;
  }
  for (const RecycleBinEntry& e : d.recycle_bin) {
    if (e.id == id) return &e.record;
  }
  return nullptr;
}
Record* find_record(VaultData& d) {
  return const_cast<Record*>(find_record(static_cast<const VaultData&>(d)));
}

std::string record_field(const VaultData& d, const std::string& field) {
  const Record* r = find_record(d);
  if (r == nullptr) return "<no record>";
  const auto it = r->fields.find(field);
  return it == r->fields.end() ? "<none>" : it->second;
}
void set_record_field(VaultData& d, const std::string& field, const std::string& value) {
  Record* r = find_record(d);
  r->fields[field] = value;
  r->updated_at = now_rfc3339();
}

// The template's second field, by its key: fields added later may stand
// anywhere after a merge.
TemplateField& second_field(const VaultData& d) {
  for (TemplateField& f : templ(d).fields) {
    if (f.key == "password") return f;
  }
  throw std::out_of_range("password");
}

// Where a record is: "active", "bin" or "gone".
std::string location_of(const VaultData& d, std::string_view id) {
  for (const Record& r : d.records) {
    if (r.id == id) return "active";
  }
  for (const RecycleBinEntry& e : d.recycle_bin) {
    if (e.id == id) return "bin";
  }
  return "gone";
}

// Moves a record into the bin ("bin") or out of it ("active") as the
// commands do.
void move_record(VaultData& d, std::string_view id, const std::string& to) {
  const auto active =
      std::find_if(d.records.begin(), d.records.end(), [&](const Record& r) { return r.id == id; });
  const auto binned = std::find_if(d.recycle_bin.begin(), d.recycle_bin.end(),
                                   [&](const RecycleBinEntry& e) { return e.id == id; });
  if (to == "bin" && active != d.records.end()) {
    RecycleBinEntry entry;
    entry.id = active->id;
    entry.record = *active;
    d.records.erase(active);
    entry.deleted_at = now_rfc3339();
    entry.purge_at = format_rfc3339(utc_now() + std::chrono::seconds{kRecycleBinRetentionSeconds});
    std::erase_if(d.reminders, [&](Reminder& m) {
      if (m.record_id != id) return false;
      entry.reminders.push_back(std::move(m));
      return true;
    });
    d.recycle_bin.push_back(std::move(entry));
  } else if (to == "active" && binned != d.recycle_bin.end()) {
    Record r = binned->record;
    std::move(binned->reminders.begin(), binned->reminders.end(), std::back_inserter(d.reminders));
    d.recycle_bin.erase(binned);
    r.updated_at = now_rfc3339_nanos();
    std::erase_if(d.sync_tombstones,
                  [&](const SyncTombstone& t) { return t.kind == "record" && t.id == r.id; });
    d.records.push_back(std::move(r));
  }
}

// Colours and icons from what a command accepts.
constexpr std::array<const char*, 6> kColors = {"#AA0000", "#00AA00", "#0000AA",
                                                "#AAAA00", "#00AAAA", "#AA00AA"};
constexpr std::array<const char*, 6> kIcons = {"server", "database", "wallet",
                                               "key",    "cloud",    "shield"};

std::vector<Slot> slots() {
  const auto touched = [](auto& element) { element.updated_at = now_rfc3339(); };
  return {
      {"password", [](const VaultData& d) { return record_field(d, "password"); },
       [](VaultData& d, const std::string& v) { set_record_field(d, "password", v); }},
      {"username", [](const VaultData& d) { return record_field(d, "username"); },
       [](VaultData& d, const std::string& v) { set_record_field(d, "username", v); }},
      {"category name", [](const VaultData& d) { return category(d).name; },
       [=](VaultData& d, const std::string& v) {
         category(d).name = v;
         touched(category(d));
       }},
      {"category icon", [](const VaultData& d) { return category(d).icon; },
       [=](VaultData& d, const std::string& v) {
         category(d).icon = v;
         touched(category(d));
       }},
      {"project name", [](const VaultData& d) { return project(d).name; },
       [=](VaultData& d, const std::string& v) {
         project(d).name = v;
         touched(project(d));
       }},
      {"project description", [](const VaultData& d) { return project(d).description; },
       [=](VaultData& d, const std::string& v) {
         project(d).description = v;
         touched(project(d));
       }},
      {"template colour", [](const VaultData& d) { return templ(d).color; },
       [=](VaultData& d, const std::string& v) {
         templ(d).color = v;
         touched(templ(d));
       }},
      {"template name", [](const VaultData& d) { return templ(d).name; },
       [=](VaultData& d, const std::string& v) {
         templ(d).name = v;
         touched(templ(d));
       }},
      {"second field's label", [](const VaultData& d) { return second_field(d).label; },
       [=](VaultData& d, const std::string& v) {
         second_field(d).label = v;
         touched(templ(d));
       }},
      {"location", [](const VaultData& d) { return location_of(d, "rec-1"); },
       [](VaultData& d, const std::string& v) { move_record(d, "rec-1", v); }},
  };
}

struct Edit {
  std::size_t slot;
  std::string value;
  Seen seen_before;  // the edits its computer had seen when it was made
  // Not a slot's edit: the state a step left an element in (a tag, the
  // extra template field, a reminder, the second record).
  std::string element = {};
};

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

constexpr int kSteps = 30;
// The password the fixture creates the vault with, and the one a history sets.
constexpr std::string_view kFirstPassword = "pw";
constexpr std::string_view kChangedPassword = "Zt4#mw9Lq2vx8Rnp!";
constexpr std::array<int, 5> kSkewSeconds = {-300, -30, 0, 30, 300};

class FolderRandomHistory : public FolderDevicesTest {
 protected:
  void play(std::uint64_t seed, bool skewed) {
    std::mt19937_64 random(seed);
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    std::vector<FolderDevice*> devices = {&a_, &b_};
    if (pick(2) == 1 || removal_steps_) devices.push_back(&c_);
    start(devices, removal_steps_ ? document_with_second_record() : first_document());
    if (::testing::Test::HasFatalFailure()) return;
    seen_.assign(devices.size(), Seen{});
    const auto skew = [&] {
      return std::chrono::seconds{skewed ? kSkewSeconds[pick(kSkewSeconds.size())] : 0};
    };
    for (FolderDevice* device : devices) device->clock_offset = skew();

    const std::vector<Slot> all = slots();
    // The master password changes at a step drawn for it.
    const int change_at = password_change_ ? static_cast<int>(pick(kSteps)) : -1;
    for (int step = 0; step < kSteps; ++step) {
      if (step == change_at) {
        FolderDevice& changer = *devices[pick(devices.size())];
        log_ << changer.name << " changes the master password\n";
        auto changed = change_password(changer, kFirstPassword, kChangedPassword);
        ASSERT_TRUE(changed) << changer.name << ": " << changed.error();
      }
      const std::size_t d = pick(devices.size());
      FolderDevice& device = *devices[d];
      if (restore_steps_ && pick(6) == 0) {
        backup_or_restore(device, d);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (removal_steps_ && pick(3) == 0) {
        removal_step(device, d, step, pick(4), pick(2) == 0, pick(8));
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      switch (pick(10)) {
        case 0:
          device.clock_offset = skew();
          log_ << device.name << "'s clock set to "
               << static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(device.clock_offset).count())
               << " s\n";
          break;
        case 1:
        case 2:
        case 3:
        case 4: {
          const std::size_t s = pick(all.size());
          std::string value = device.name + "-" + std::to_string(step);
          if (std::string(all[s].name) == "template colour") value = kColors[pick(kColors.size())];
          if (std::string(all[s].name) == "category icon") value = kIcons[pick(kIcons.size())];
          if (std::string(all[s].name) == "location") {
            value = all[s].get(device.vault.data) == "bin" ? "active" : "bin";
          }
          log_ << device.name << " sets " << all[s].name << " to " << value << "\n";
          edit(device, [&](VaultData& data) { all[s].set(data, value); });
          edits_.push_back({s, value, seen_[d]});
          seen_[d].insert(static_cast<int>(edits_.size()) - 1);
          break;
        }
        case 5: {
          const std::string tag = "tag-" + device.name + "-" + std::to_string(step);
          log_ << device.name << " adds " << tag << "\n";
          edit(device, [&](VaultData& data) {
            Record* r = find_record(data);
            r->tags.push_back(tag);
            r->updated_at = now_rfc3339();
          });
          tags_.insert(tag);
          if (removal_steps_ || restore_steps_) note_state(d, "tag " + tag, "present");
          break;
        }
        default:
          run_pass(device, d);
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }

    for (FolderDevice* device : devices) device->clock_offset = std::chrono::seconds{0};
    const int rounds = settle(devices, 4);
    check(devices, rounds);
    if (change_at >= 0) check_passwords(devices);
  }

  // Histories with a master password change among the edits.
  bool password_change_ = false;
  // Histories that also remove tags other computers added, add and remove
  // a template field, add, change and delete a reminder, and bin, restore
  // and purge a second record, always with three computers.
  bool removal_steps_ = false;
  // Histories in which computers take local backups and restore them.
  bool restore_steps_ = false;

 private:
  // A computer's first draw copies its file as a local backup (the values
  // it holds noted), its second restores it (恢复备份) and opens the restored
  // file. The restore is the computer's newest change: an edit of every
  // slot and every tag it knows to the backup's state, made having seen all
  // it had seen.
  void backup_or_restore(FolderDevice& device, std::size_t d) {
    const fs::path backup = dir_ / (device.name + "-backup.enc");
    const auto taken = backups_.find(d);
    if (taken == backups_.end()) {
      log_ << device.name << " takes a local backup\n";
      fs::copy_file(device.vault_path, backup, fs::copy_options::overwrite_existing);
      backups_.emplace(d, device.vault.data);
      return;
    }
    log_ << device.name << " restores its local backup\n";
    clock_.advance(std::chrono::seconds{1});
    use(device);
    {
      SessionSlot slot(std::move(device.vault));
      auto restored = restore_encrypted_backup(slot, backup.string(), device.vault_path.string());
      ASSERT_TRUE(restored) << device.name << ": " << restored.error();
    }
    auto file = read_vault_file(device.vault_path);
    ASSERT_TRUE(file);
    install(device, *file, document_of(*file));
    const VaultData& held = taken->second;
    const std::vector<Slot> all = slots();
    for (std::size_t s = 0; s < all.size(); ++s) {
      edits_.push_back({s, all[s].get(held), seen_[d]});
      seen_[d].insert(static_cast<int>(edits_.size()) - 1);
    }
    const Record* r = find_record(held);
    for (const std::string& tag : tags_) {
      const bool kept = r && std::find(r->tags.begin(), r->tags.end(), tag) != r->tags.end();
      note_state(d, "tag " + tag, kept ? "present" : "absent");
    }
    backups_.erase(taken);
  }

  static VaultData document_with_second_record() {
    VaultData d = first_document();
    Record second = d.records.front();
    second.id = "rec-2";
    second.title = "second";
    second.tags.clear();
    d.records.push_back(std::move(second));
    return d;
  }

  void note_state(std::size_t d, std::string element, std::string state) {
    edits_.push_back({kNoSlot, std::move(state), seen_[d], std::move(element)});
    seen_[d].insert(static_cast<int>(edits_.size()) - 1);
  }

  template <class F>
  void change(FolderDevice& device, const std::string& what, F&& body) {
    log_ << device.name << " " << what << "\n";
    edit(device, [&](VaultData& data) {
      body(data);
      data.updated_at = now_rfc3339();
    });
  }

  void removal_step(FolderDevice& device, std::size_t d, int step, std::size_t kind, bool remove,
                    std::size_t which) {
    VaultData& held = device.vault.data;
    switch (kind) {
      case 0: {  // a tag removed, any computer's
        const Record* r = find_record(held);
        if (r == nullptr || r->tags.empty()) return run_pass(device, d);
        const std::string tag = r->tags[which % r->tags.size()];
        change(device, "removes " + tag, [&](VaultData& data) {
          Record* mine = find_record(data);
          std::erase(mine->tags, tag);
          mine->updated_at = now_rfc3339();
        });
        return note_state(d, "tag " + tag, "absent");
      }
      case 1: {  // the template's extra field added or removed
        const auto& fields = templ(held).fields;
        const bool has = std::any_of(fields.begin(), fields.end(),
                                     [](const TemplateField& f) { return f.key == "extra"; });
        change(device, has ? "removes the extra field" : "adds the extra field",
               [&](VaultData& data) {
                 auto& list = templ(data).fields;
                 if (has) {
                   std::erase_if(list, [](const TemplateField& f) { return f.key == "extra"; });
                 } else {
                   list.push_back(TemplateField::make("extra", "Extra", "text", false, false, {}));
                 }
                 templ(data).updated_at = now_rfc3339();
               });
        return note_state(d, "extra field", has ? "absent" : "present");
      }
      case 2: {  // the record's reminder added, changed or deleted
        const Record* r = find_record(held);
        if (r == nullptr || location_of(held, "rec-1") != "active") return run_pass(device, d);
        if (r->reminder_ids.empty()) {
          const std::string id = device.name + "-reminder-" + std::to_string(step);
          change(device, "adds reminder " + id, [&](VaultData& data) {
            Reminder reminder = Reminder::make_default();
            reminder.id = id;
            reminder.record_id = "rec-1";
            reminder.remind_at = "2026-09-01T09:00:00Z";
            data.reminders.push_back(std::move(reminder));
            Record* mine = find_record(data);
            mine->reminder_ids.push_back(id);
            mine->reminder_enabled = true;
          });
          return note_state(d, "reminder " + id, "present");
        }
        const std::string id = r->reminder_ids.front();
        if (remove) {
          change(device, "deletes reminder " + id, [&](VaultData& data) {
            std::erase_if(data.reminders, [&](const Reminder& m) { return m.id == id; });
            Record* mine = find_record(data);
            std::erase(mine->reminder_ids, id);
            mine->reminder_enabled = !mine->reminder_ids.empty();
            data.sync_tombstones.push_back({"reminder", id, now_rfc3339_nanos()});
          });
          return note_state(d, "reminder " + id, "absent");
        }
        const std::string date = "2026-10-" + std::to_string(10 + step % 18) + "T09:00:00Z";
        change(device, "moves reminder " + id + " to " + date, [&](VaultData& data) {
          for (Reminder& m : data.reminders) {
            if (m.id != id) continue;
            m.remind_at = date;
            m.updated_at = now_rfc3339();
          }
        });
        return note_state(d, "reminder " + id, "present");
      }
      default: {  // the second record renamed, binned, restored or purged
        const std::string where = location_of(held, "rec-2");
        if (where == "gone") return run_pass(device, d);
        if (where == "active" && !remove) {
          const std::string title = device.name + "-" + std::to_string(step);
          change(device, "renames the second record " + title, [&](VaultData& data) {
            for (Record& r : data.records) {
              if (r.id != "rec-2") continue;
              r.title = title;
              r.updated_at = now_rfc3339();
            }
          });
        } else if (where == "active" || !remove) {
          const std::string to = where == "active" ? "bin" : "active";
          change(device, "moves the second record to " + to,
                 [&](VaultData& data) { move_record(data, "rec-2", to); });
        } else {
          change(device, "purges the second record from the bin", [&](VaultData& data) {
            std::erase_if(data.recycle_bin,
                          [](const RecycleBinEntry& e) { return e.id == "rec-2"; });
            data.sync_tombstones.push_back({"record", "rec-2", now_rfc3339_nanos()});
          });
          return note_state(d, "second record", "gone");
        }
        return note_state(d, "second record", "kept");
      }
    }
  }

  bool state_allowed(const std::string& element, std::string_view state) const {
    std::vector<std::string> allowed;
    for (std::size_t i = 0; i < edits_.size(); ++i) {
      if (edits_[i].element != element) continue;
      bool replaced = false;
      for (const Edit& later : edits_) {
        replaced = replaced ||
                   (later.element == element && later.seen_before.count(static_cast<int>(i)) > 0);
      }
      if (!replaced) allowed.push_back(edits_[i].value);
    }
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), state) != allowed.end();
  }

  // Every reminder names an active record listing it, every listed one
  // exists; and each element ends in a state no later step replaced.
  void check_removals(const std::vector<FolderDevice*>& devices) {
    for (FolderDevice* device : devices) {
      const VaultData& d = device->vault.data;
      for (const Reminder& m : d.reminders) {
        const Record* r = nullptr;
        for (const Record& record : d.records) {
          if (record.id == m.record_id) r = &record;
        }
        EXPECT_TRUE(r && std::find(r->reminder_ids.begin(), r->reminder_ids.end(), m.id) !=
                             r->reminder_ids.end())
            << "reminder " << m.id << " has no record listing it in " << device->name;
      }
      for (const Record& r : d.records) {
        for (const std::string& id : r.reminder_ids) {
          EXPECT_TRUE(std::any_of(d.reminders.begin(), d.reminders.end(),
                                  [&](const Reminder& m) { return m.id == id; }))
              << "record " << r.id << " lists the missing reminder " << id << " in "
              << device->name;
        }
      }
    }
    const VaultData& result = devices.front()->vault.data;
    std::set<std::string> elements;
    for (const Edit& e : edits_) {
      if (!e.element.empty()) elements.insert(e.element);
    }
    const Record* r = find_record(result);
    for (const std::string& element : elements) {
      std::string state;
      if (element.starts_with("tag ")) {
        const std::string tag = element.substr(4);
        state = r && std::find(r->tags.begin(), r->tags.end(), tag) != r->tags.end() ? "present"
                                                                                     : "absent";
      } else if (element.starts_with("reminder ")) {
        const std::string id = element.substr(9);
        state = std::any_of(result.reminders.begin(), result.reminders.end(),
                            [&](const Reminder& m) { return m.id == id; })
                    ? "present"
                    : "absent";
        // A reminder goes with its record into the bin.
        if (location_of(result, "rec-1") != "active") continue;
      } else if (element == "extra field") {
        const auto& fields = templ(const_cast<VaultData&>(result)).fields;
        state = std::any_of(fields.begin(), fields.end(),
                            [](const TemplateField& f) { return f.key == "extra"; })
                    ? "present"
                    : "absent";
      } else {
        state = location_of(result, "rec-2") == "gone" ? "gone" : "kept";
      }
      EXPECT_TRUE(state_allowed(element, state)) << element << " ends " << state;
    }
  }

  void run_pass(FolderDevice& device, std::size_t d) {
    clock_.advance(std::chrono::seconds{1});
    auto out = pass(device);
    log_ << device.name << " passes: ";
    if (!out) {
      log_ << "failed " << out.error() << "\n";
      ADD_FAILURE() << out.error();
      return;
    }
    log_ << (out->uploaded ? "published"
             : out->merged ? "took the folder copy"
                           : "unchanged")
         << "\n";
    // A pass that ran a merge saw the folder's copy; one that published made
    // its own what the folder holds.
    if (out->merged || out->uploaded) seen_[d].insert(folder_seen_.begin(), folder_seen_.end());
    if (out->uploaded) folder_seen_ = seen_[d];
  }

  // Offline, every computer's file and the folder copy open with the new
  // password and not with the old one.
  void check_passwords(const std::vector<FolderDevice*>& devices) {
    SCOPED_TRACE(log_.str());
    std::vector<std::pair<std::string, std::optional<VaultFile>>> copies;
    for (FolderDevice* device : devices) {
      auto file = read_vault_file(device->vault_path);
      copies.emplace_back(device->name + "'s file",
                          file ? std::optional<VaultFile>(*file) : std::nullopt);
    }
    auto folder = read_vault_file(folder_file());
    copies.emplace_back("the folder copy",
                        folder ? std::optional<VaultFile>(*folder) : std::nullopt);
    for (const auto& [where, file] : copies) {
      ASSERT_TRUE(file) << where;
      EXPECT_TRUE(opens(*file, kChangedPassword)) << where << " with the new password";
      EXPECT_FALSE(opens(*file, kFirstPassword)) << where << " with the retired password";
    }
  }

  void check(const std::vector<FolderDevice*>& devices, int rounds) {
    SCOPED_TRACE(log_.str());
    EXPECT_LE(rounds, 3) << "the computers kept publishing";
    expect_converged(devices);
    const std::vector<Slot> all = slots();
    const VaultData& result = devices.front()->vault.data;
    for (std::size_t s = 0; s < all.size(); ++s) {
      std::vector<std::string> allowed;
      for (std::size_t i = 0; i < edits_.size(); ++i) {
        if (edits_[i].slot != s) continue;
        bool replaced = false;
        for (const Edit& later : edits_) {
          replaced =
              replaced || (later.slot == s && later.seen_before.count(static_cast<int>(i)) > 0);
        }
        if (!replaced) allowed.push_back(edits_[i].value);
      }
      if (allowed.empty()) continue;
      const std::string value = all[s].get(result);
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), value), allowed.end())
          << all[s].name << " is " << value
          << ", an edit replaced later or none; allowed: " << ::testing::PrintToString(allowed);
    }
    if (removal_steps_ || restore_steps_) return check_removals(devices);
    const Record* r = find_record(result);
    ASSERT_NE(r, nullptr);
    for (const std::string& tag : tags_) {
      EXPECT_NE(std::find(r->tags.begin(), r->tags.end(), tag), r->tags.end())
          << "tag " << tag << " lost";
    }
  }

  FolderDevice a_{"a"}, b_{"b"}, c_{"c"};
  std::vector<Seen> seen_;
  Seen folder_seen_;
  std::vector<Edit> edits_;
  std::set<std::string> tags_;
  // Each computer's backup not yet restored: the document it holds.
  std::map<std::size_t, VaultData> backups_;
  std::ostringstream log_;
};

// The fixed seeds and fresh ones: fixed seeds alone hide faults.
std::vector<std::uint64_t> seeds(std::vector<std::uint64_t> list) {
  if (const char* one = std::getenv("QUILLMAR_SYNC_SEED")) return {std::strtoull(one, nullptr, 10)};
  long fresh = 2;
  if (const char* more = std::getenv("QUILLMAR_SYNC_SEEDS")) fresh = std::strtol(more, nullptr, 10);
  std::random_device device;
  for (; fresh > 0; --fresh) list.push_back((std::uint64_t{device()} << 32) | device());
  return list;
}

class FolderRandomHistorySeeds : public FolderRandomHistory,
                                 public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(FolderRandomHistorySeeds, ClocksRightKeepEveryEditAndConverge) {
  std::cout << "seed " << GetParam() << " clocks right" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  play(GetParam(), false);
}

TEST_P(FolderRandomHistorySeeds, ClocksFiveMinutesApartKeepEveryEditAndConverge) {
  std::cout << "seed " << GetParam() << " clocks apart" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  play(GetParam(), true);
}

// 5552908863976726386: a reminder deleted while another computer's pass
// moved it into the bin with its record, which that computer then restored.
// 1912898099158048330: a binned record's reminders reordered by each merge.
// 14478765294597954430: a change a restore had beaten came back over a
// second restore.
INSTANTIATE_TEST_SUITE_P(Seeds, FolderRandomHistorySeeds,
                         ::testing::ValuesIn(seeds({1, 2, 3, 4, 5, 6, 5552908863976726386,
                                                    1912898099158048330, 14478765294597954430u})));

TEST_P(FolderRandomHistorySeeds, RemovalsStayAndRemindersAgreeWithThreeComputers) {
  std::cout << "seed " << GetParam() << " with removals" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with removals");
  removal_steps_ = true;
  play(GetParam(), true);
}

// Local backups taken and restored on any computer: a restore is that
// computer's newest change, and the computers settle as after any edit.
TEST_P(FolderRandomHistorySeeds, LocalBackupRestoresAreTheNewestChangeAndSettle) {
  std::cout << "seed " << GetParam() << " with backup restores" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with backup restores");
  restore_steps_ = true;
  play(GetParam(), true);
}

// A master password change on any computer at any step: every copy ends
// under the new password, none under the old one, and no edit is lost.
class FolderRandomPasswordChangeSeeds : public FolderRandomHistory,
                                        public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(FolderRandomPasswordChangeSeeds, EveryCopyEndsUnderTheNewPasswordWithEveryEdit) {
  std::cout << "seed " << GetParam() << " with a password change" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + " with a password change");
  password_change_ = true;
  play(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FolderRandomPasswordChangeSeeds,
                         ::testing::ValuesIn(seeds({1, 2, 3, 4})));

}  // namespace
}  // namespace quillmar::testing
