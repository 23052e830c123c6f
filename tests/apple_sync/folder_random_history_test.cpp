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

const Record* find_record(const VaultData& d) {
  if (!d.records.empty()) return &d.records.front();
  if (!d.recycle_bin.empty()) return &d.recycle_bin.front().record;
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
      {"second field's label", [](const VaultData& d) { return templ(d).fields.at(1).label; },
       [=](VaultData& d, const std::string& v) {
         templ(d).fields.at(1).label = v;
         touched(templ(d));
       }},
      {"location",
       [](const VaultData& d) { return std::string(d.records.empty() ? "bin" : "active"); },
       [](VaultData& d, const std::string& v) {
         if (v == "bin" && !d.records.empty()) {
           RecycleBinEntry entry;
           entry.id = d.records.front().id;
           entry.record = d.records.front();
           d.records.clear();
           entry.deleted_at = now_rfc3339();
           entry.purge_at =
               format_rfc3339(utc_now() + std::chrono::seconds{kRecycleBinRetentionSeconds});
           d.recycle_bin.push_back(std::move(entry));
         } else if (v == "active" && !d.recycle_bin.empty()) {
           Record r = d.recycle_bin.front().record;
           d.recycle_bin.clear();
           r.updated_at = now_rfc3339_nanos();
           std::erase_if(d.sync_tombstones, [&](const SyncTombstone& t) {
             return t.kind == "record" && t.id == r.id;
           });
           d.records.push_back(std::move(r));
         }
       }},
  };
}

struct Edit {
  std::size_t slot;
  std::string value;
  Seen seen_before;  // the edits its computer had seen when it was made
};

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
    if (pick(2) == 1) devices.push_back(&c_);
    start(devices);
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

 private:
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

INSTANTIATE_TEST_SUITE_P(Seeds, FolderRandomHistorySeeds,
                         ::testing::ValuesIn(seeds({1, 2, 3, 4, 5, 6})));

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
