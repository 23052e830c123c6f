/*
 * Tests how a change between two versions of a document becomes sync stamps. stamp_changed_paths
 * is checked first on small JSON pairs, against version and tombstone maps written out by hand.
 * stamp_vault_changes is then checked on whole vaults: against such maps, and against a reference
 * that builds complete JSON views of both vaults and runs the same JSON walk over them. The
 * document tests start from one base vault, turn it into the previous document, copy that to the
 * current one and edit the copy. The last test looks at the update and deletion times that
 * stamp_vault_changes moves forward in the current document.
 */
#include "sync_merge/stamping.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "sync_merge/field_versions.h"
#include "sync_merge/json_merge.h"
#include "sync_support.h"

namespace quillmar {
namespace {

using testing::js;
using testing::meta;
using testing::st;

using testing::kNowMs;
using StampTest = testing::FixedClockTest;

// Counter n of replica "me" at the test clock.
HlcStamp at(std::uint64_t counter) { return st(kNowMs, counter, "me"); }

// Each case walks from old_value to new_value with "/s" as the root path, so "/s/b" is member b
// and "/s/p" is the list element with id p. A version marks a value that was set, a tombstone an
// element that was removed.
TEST_F(StampTest, StampChangedPaths) {
  struct Case {
    const char* name;
    const char* old_value;
    const char* new_value;
    SyncMetadata before;
    // The full maps after the call, not just what it added: stamps already in `before` that must
    // survive are listed again, as the "old" version of /s/p/name is when p is removed.
    StampMap want_versions, want_tombstones;
  };
  // The counters pin the order of the walk. In the key order case b is written before a and y
  // before x, yet a gets 1, b/x gets 2 and b/y gets 3. Elements with text ids are addressed by id,
  // but a list holding plain texts or a numeric id is stamped once, at the list itself. Keys and
  // ids are escaped as in JSON Pointer: "a/b" becomes a~1b and "x~y" becomes x~0y.
  const Case cases[] = {
      {"no change", R"({"a":[{"id":"x","n":1}]})", R"({"a":[{"id":"x","n":1}]})", meta(), {}, {}},
      {"missing and null members are the same", R"({"a":null})", "{}", meta(), {}, {}},
      {"scalar member", R"({"a":1,"b":2})", R"({"a":1,"b":3})", meta(), {{"/s/b", at(1)}}, {}},
      {"members in key order, depth first",
       R"({"b":{"y":1},"a":0})",
       R"({"b":{"y":2,"x":1},"a":1})",
       meta(),
       {{"/s/a", at(1)}, {"/s/b/x", at(2)}, {"/s/b/y", at(3)}},
       {}},
      {"ids in ascending order whatever the list order",
       R"([{"id":"b","name":"B"},{"id":"a","name":"A"}])",
       R"([{"id":"b","name":"B2"},{"id":"a","name":"A2"}])",
       meta(),
       {{"/s/a/name", at(1)}, {"/s/b/name", at(2)}},
       {}},
      {"removing the last element writes a tombstone",
       R"([{"id":"p","name":"x"}])",
       "[]",
       meta({{"/s/p/name", st(1, 1, "old")}}),
       {{"/s/p/name", st(1, 1, "old")}},
       {{"/s/p", at(1)}}},
      {"an added element gets a version and loses its tombstone",
       "[]",
       R"([{"id":"p","name":"x"}])",
       meta({}, {{"/s/p", st(1, 1, "old")}}),
       {{"/s/p", at(1)}},
       {}},
      {"[] to plain texts: one version at the list",
       "[]",
       R"(["a","b"])",
       meta(),
       {{"/s", at(1)}},
       {}},
      {"plain texts to other texts", R"(["a"])", R"(["b"])", meta(), {{"/s", at(1)}}, {}},
      {"a numeric id makes the list one value",
       R"([{"id":"a"}])",
       R"([{"id":1}])",
       meta(),
       {{"/s", at(1)}},
       {}},
      {"type change",
       R"({"a":1})",
       R"({"a":{"b":1}})",
       meta({}, {{"/s/a", st(1, 1, "old")}}),
       {{"/s/a", at(1)}},
       {}},
      {"value appears", "null", R"({"a":1})", meta(), {{"/s", at(1)}}, {}},
      {"escaped keys and ids",
       R"({"a/b":[{"id":"x~y","v":1}]})",
       R"({"a/b":[{"id":"x~y","v":2}]})",
       meta(),
       {{"/s/a~1b/x~0y/v", at(1)}},
       {}},
      {"counter continues from the document's",
       R"({"a":1})",
       R"({"a":2})",
       [] {
         // With 41 stamps already counted, the next one must be 42; starting again at 1 would
         // order this change behind the replica's own earlier ones.
         SyncMetadata m = meta();
         m.logical_counter = 41;
         return m;
       }(),
       {{"/s/a", at(42)}},
       {}},
  };
  for (const auto& c : cases) {
    SyncMetadata m = c.before;
    // Read before the call, which advances the counter in m.
    const std::uint64_t counter = m.logical_counter;
    stamp_changed_paths(js(c.old_value), js(c.new_value), "/s", m, "me");
    EXPECT_EQ(m.field_versions, c.want_versions) << c.name;
    EXPECT_EQ(m.tombstones, c.want_tombstones) << c.name;
    // One counter step per new stamp.
    std::uint64_t made = 0;
    // Stamps from "old" were there before the call, so only those of "me" count as new. Removing p
    // expects one old version and one new tombstone, which makes one step.
    for (const auto* map : {&c.want_versions, &c.want_tombstones}) {
      for (const auto& [path, stamp] : *map) made += stamp.device_id == "me";
    }
    EXPECT_EQ(m.logical_counter, counter + made) << c.name;
  }
}

// Sets nothing but id and title, so two records built from the same arguments compare as
// unchanged.
Record record(std::string id, std::string title) {
  Record r;
  r.id = std::move(id);
  r.title = std::move(title);
  return r;
}

// Copies the record, so a case can erase the original from the vault afterwards. The purge time
// lies 30 days after the day of deletion, and both times are fixed, so a second entry for the same
// record differs only in what the case edits.
RecycleBinEntry recycled(const Record& r, std::vector<std::string> reminder_ids) {
  RecycleBinEntry e;
  e.id = r.id;
  e.record = r;
  for (auto& id : reminder_ids) e.reminders.push_back(Reminder{.id = std::move(id)});
  e.deleted_at = "2026-01-01T00:00:00.000000001Z";
  e.purge_at = "2026-01-31T00:00:00Z";
  return e;
}

// The cases edit this vault by index and rely on its order: records[0] is r1, which owns reminder
// m1, and records[1] is r2.
VaultData with_sections() {
  VaultData d;
  d.vault_id = "v";
  d.categories.push_back(Category{.id = "c", .name = "A"});
  d.reminders.push_back(Reminder{.id = "m1", .record_id = "r1"});
  d.records = {record("r1", "t"), record("r2", "u")};
  return d;
}

// The sync view, but with the bin entries' reminders among the vault's
// (the first copy of an id stays), none in their entries.
json::Value stamped_view(const VaultData& data) {
  json::Value view = sync_view(data);
  json::Value& reminders = view["reminders"];
  // An empty array in place of null lets the walk compare reminders by id; going from null to a
  // value would count as one value appearing at the section's own path.
  if (!reminders.is_array()) reminders = json::Value::array();
  // Pooling the reminders is what makes a move to the bin silent for them: m1 is in the same list
  // before and after, whichever side of the vault holds it.
  for (json::Value& entry : view["recycle_bin"]) {
    for (json::Value& reminder : entry["reminders"]) {
      const bool listed = std::any_of(reminders.begin(), reminders.end(),
                                      [&](const auto& r) { return r["id"] == reminder["id"]; });
      if (!listed) reminders.push_back(reminder);
    }
    // Emptied in both views, so a changed reminder can show up under /reminders and nowhere else.
    entry["reminders"] = json::Value::array();
  }
  return view;
}

// The walk over the whole sync views, as the save step must stamp.
SyncMetadata reference_stamps(const VaultData& previous, const VaultData& current) {
  // Works on a copy that carries on from the current counter and maps, leaving the vault itself
  // for the real call.
  SyncMetadata m = current.sync_metadata;
  const json::Value before = stamped_view(previous);
  const json::Value after = stamped_view(current);
  // All walks share m, so the counter runs on from one section to the next and the table order
  // decides the stamps.
  for (std::string_view section : kSyncedSections) {
    stamp_changed_paths(json_member_or_null(before, section), json_member_or_null(after, section),
                        "/" + std::string(section), m, "me");
  }
  // Active and binned records are compared as one set keyed by id. A move between the two lists is
  // therefore a change of location, not a removal and an addition.
  stamp_changed_paths(record_entities_view(before), record_entities_view(after), "/record_entities",
                      m, "me");
  // The replica clock moves only if a stamp was made; a save without synced changes must leave the
  // metadata equal to what it was.
  if (m.logical_counter != current.sync_metadata.logical_counter) record_replica_clock(m, "me");
  return m;
}

// `before` turns the base vault into the previous document; `after` edits a copy of that into the
// current one.
struct DocumentCase {
  const char* name;
  std::function<void(VaultData&)> before, after;
  StampMap want_versions, want_tombstones;
};

TEST_F(StampTest, DocumentChanges) {
  // Equal to the base vault's first record, so binning or restoring it changes where it is and its
  // bin times, but none of its fields.
  const Record r1 = record("r1", "t");
  const DocumentCase cases[] = {
      {"device-local parts and the record order make no stamps",
       [](VaultData&) {},
       [](VaultData& d) {
         d.drafts.push_back(VaultDraft{.id = "d"});
         d.login_history.push_back(LoginHistoryEntry{.id = "h"});
         d.server_sync.device_sync_token = "token";
         d.backup_settings.remote.last_backup_at = "2026-01-01T00:00:00Z";
         d.apple_sync.pending = true;
         d.updated_at = "2030-01-01T00:00:00Z";
         // Records are matched by id, so their place in the list is no change.
         std::swap(d.records[0], d.records[1]);
       },
       {},
       {}},
      {"sections in table order, then record entities",
       [](VaultData&) {},
       [](VaultData& d) {
         // The edits run roughly against the stamp order on purpose of the check: the title is
         // changed first but gets 5, the category last but gets 1. The reminder's tombstone takes
         // 2, between two versions, since both maps draw on one counter.
         d.records[0].title = "t2";
         d.backup_settings.local.keep_latest = 5;
         d.notification_settings.telegram_enabled = true;
         d.reminders.clear();
         d.categories[0].name = "B";
       },
       {{"/categories/c/name", at(1)},
        {"/notification_settings/telegram_enabled", at(3)},
        {"/backup_settings/local/keep_latest", at(4)},
        {"/record_entities/r1/record/title", at(5)}},
       {{"/reminders/m1", at(2)}}},
      {"app lock and remote unlock settings, after the other sections",
       [](VaultData&) {},
       [](VaultData& d) {
         d.remote_unlock.enabled = true;
         d.app_lock.password_hash = "hash";
         d.categories[0].name = "B";
       },
       {{"/categories/c/name", at(1)},
        {"/app_lock/password_hash", at(2)},
        {"/remote_unlock/enabled", at(3)}},
       {}},
      {"record added",
       [](VaultData&) {},
       [](VaultData& d) { d.records.push_back(record("r0", "new")); },
       {{"/record_entities/r0", at(1)}},
       {}},
      // Its reminder moves with it, unchanged: no stamp of its own.
      {"record moved to the recycle bin",
       [](VaultData&) {},
       [r1](VaultData& d) {
         d.records.erase(d.records.begin());
         d.recycle_bin.push_back(recycled(r1, {}));
         // m1 leaves the vault's list for the entry's. The clear() after it gives the moved-from
         // vector a defined, empty state.
         d.recycle_bin[0].reminders = std::move(d.reminders);
         d.reminders.clear();
       },
       {{"/record_entities/r1/deleted_at", at(1)},
        {"/record_entities/r1/location", at(2)},
        {"/record_entities/r1/purge_at", at(3)}},
       {}},
      {"record restored from the recycle bin",
       [r1](VaultData& d) {
         d.records.erase(d.records.begin());
         d.recycle_bin.push_back(recycled(r1, {}));
         d.recycle_bin[0].reminders = std::move(d.reminders);
         d.reminders.clear();
       },
       [r1](VaultData& d) {
         d.recycle_bin.clear();
         // r1 comes back behind r2 instead of in front of it, which must not matter.
         d.records.push_back(r1);
         d.reminders.push_back(Reminder{.id = "m1", .record_id = "r1"});
       },
       {{"/record_entities/r1/deleted_at", at(1)},
        {"/record_entities/r1/location", at(2)},
        {"/record_entities/r1/purge_at", at(3)}},
       {}},
      {"a binned record's reminder changed and deleted",
       [r1](VaultData& d) {
         d.records.erase(d.records.begin());
         d.recycle_bin.push_back(recycled(r1, {"m2", "m3"}));
       },
       [](VaultData& d) {
         // m2 and m3 live only in the bin entry, yet their stamps belong under /reminders, not
         // under the record: m2 gets 1 for its new time and m3 a tombstone with 2.
         d.recycle_bin[0].reminders[0].remind_at = "2026-02-01T09:00:00Z";
         d.recycle_bin[0].reminders.pop_back();
       },
       {{"/reminders/m2/remind_at", at(1)}},
       {{"/reminders/m3", at(2)}}},
      {"record purged from the recycle bin",
       [r1](VaultData& d) {
         // With the active r1 gone the bin entry is its last copy, so clearing the bin removes the
         // whole entity and leaves one tombstone for it.
         d.records.erase(d.records.begin());
         d.recycle_bin.push_back(recycled(r1, {}));
       },
       [](VaultData& d) { d.recycle_bin.clear(); },
       {},
       {{"/record_entities/r1", at(1)}}},
      {"the last record with a repeated id counts",
       [](VaultData& d) { d.records.push_back(record("r1", "later")); },
       [](VaultData& d) {
         // The previous list ends with an r1 titled "later", and so does the current one. The
         // edited first copy is hidden in both, so nothing changed.
         d.records[0].title = "ignored";
         d.records.push_back(record("r1", "later"));
       },
       {},
       {}},
      {"a bin entry hides an active record with its id",
       [r1](VaultData& d) { d.recycle_bin.push_back(recycled(r1, {})); },
       [r1](VaultData& d) {
         // Among bin entries the last one with an id counts too: the second entry's title "seen"
         // replaces "t", while the active record's edit stays hidden.
         d.records[0].title = "ignored";
         d.recycle_bin.push_back(recycled(r1, {}));
         d.recycle_bin.back().record.title = "seen";
       },
       {{"/record_entities/r1/record/title", at(1)}},
       {}},
      {"records added and removed around changed and kept ones",
       [](VaultData& d) { d.records.push_back(record("r3", "kept")); },
       [](VaultData& d) {
         // The list r1, r2, r3 loses r2 at index 1 and gains r4 and r0. Stamps follow id order: r0
         // gets 1, r1's title 2, r2's tombstone 3, the kept r3 none, r4 gets 4.
         d.records[0].title = "t2";
         d.records.erase(d.records.begin() + 1);
         d.records.push_back(record("r4", "new"));
         d.records.push_back(record("r0", "new"));
       },
       {{"/record_entities/r0", at(1)},
        {"/record_entities/r1/record/title", at(2)},
        {"/record_entities/r4", at(4)}},
       {{"/record_entities/r2", at(3)}}},
      {"all records removed",
       [](VaultData&) {},
       [](VaultData& d) { d.records.clear(); },
       {},
       {{"/record_entities/r1", at(1)}, {"/record_entities/r2", at(2)}}},
  };
  for (const auto& c : cases) {
    VaultData previous = with_sections();
    c.before(previous);
    VaultData current = previous;
    c.after(current);
    // Must come before the real call, which rewrites current.sync_metadata; afterwards the
    // reference would count on from the new stamps.
    const SyncMetadata want = reference_stamps(previous, current);
    stamp_vault_changes(previous, current, "me");
    EXPECT_EQ(current.sync_metadata.field_versions, c.want_versions) << c.name;
    EXPECT_EQ(current.sync_metadata.tombstones, c.want_tombstones) << c.name;
    // Compares the whole metadata, so the counter and the replica clock are covered as well as the
    // two maps.
    EXPECT_EQ(current.sync_metadata, want) << c.name << ": differs from the whole-view walk";
  }
}

// Documents of tens of thousands of records (their ids ordered in pieces on
// threads) stamp as the whole-view walk does: ids in no order, repeated ids
// whose last record counts across the pieces, bin entries hiding records,
// and records changed, added and removed all through.
TEST_F(StampTest, LargeDocumentsStampAsTheWholeViewWalk) {
  constexpr std::size_t kRecords = 30011;
  // 7919 and 30011 share no factor, so the first kRecords ids are all distinct. Index 3 gives
  // r23757, and index 4 wraps to 31676 - 30011, r1665.
  const auto id_of = [](std::size_t i) {
    // A fixed shuffle: neighbours in the list are far apart in id order.
    return "r" + std::to_string((i * 7919) % kRecords);
  };
  VaultData previous = with_sections();
  previous.records.clear();
  for (std::size_t i = 0; i < kRecords; ++i) {
    previous.records.push_back(record(id_of(i), "t" + std::to_string(i)));
  }
  // Repeats of earlier ids far down the list, and bin entries over records.
  for (std::size_t i = 0; i < kRecords; i += 997) {
    // Indexes 0, 997 and so on to 29910 give 31 repeats, placed from index kRecords on, far behind
    // the first copies they override.
    previous.records.push_back(record(id_of(i), "again" + std::to_string(i)));
  }
  for (std::size_t i = 5; i < kRecords; i += 1499) {
    previous.recycle_bin.push_back(recycled(record(id_of(i), "binned"), {}));
  }
  VaultData current = previous;
  // Index 0 is edited as well, but its id r0 is repeated further down, so that edit must not be
  // stamped.
  for (std::size_t i = 0; i < current.records.size(); i += 101) current.records[i].title += "!";
  // The repeats' last records changed: only these count for their ids.
  for (std::size_t i = kRecords; i < current.records.size(); i += 3) {
    current.records[i].title += "?";
  }
  for (std::size_t i = 0; i < 4000; ++i) {
    // 31 and 4000 share no factor, so these are 4000 distinct new ids, again out of order.
    current.records.push_back(record("n" + std::to_string((i * 31) % 4000), "new"));
  }
  // Each erase shifts the rest down by one, so step i removes what was at index 51 * i: 0, 51, 102
  // and so on. All lie among the first copies, and r0 lives on through its repeat.
  for (std::size_t i = 0; i < 300; ++i) current.records.erase(current.records.begin() + 50 * i);
  // The record under this entry is still in the list, so it comes back into view as restored, not
  // as purged.
  current.recycle_bin.pop_back();

  const SyncMetadata want = reference_stamps(previous, current);
  stamp_vault_changes(previous, current, "me");
  // The 4000 new records alone give one version each, and edited titles add more. These two bounds
  // keep the comparison below from passing on metadata with hardly any stamps.
  EXPECT_GT(current.sync_metadata.field_versions.size(), 4000u);
  EXPECT_GT(current.sync_metadata.tombstones.size(), 100u);
  // EXPECT_EQ would print both sides on failure, with thousands of stamps in each.
  EXPECT_TRUE(current.sync_metadata == want) << "differs from the whole-view walk";
}

// A time that decides a folder merge follows what the replaced document held:
// set at or behind it (another clock ahead), it passes it by one second; left
// as it was, it stays.
TEST_F(StampTest, ChangedTimesPassWhatThePreviousDocumentHeld) {
  constexpr const char* kDay1 = "2026-01-01T00:00:00Z";
  constexpr const char* kDay3 = "2026-01-03T00:00:00Z";
  constexpr const char* kDay5 = "2026-01-05T00:00:00Z";
  constexpr const char* kDay5Past = "2026-01-05T00:00:01Z";
  struct Case {
    const char* name;
    std::function<void(VaultData&)> before, after;
    std::function<std::string(const VaultData&)> time;
    std::string want;
  };
  const auto record_time = [](std::string id) {
    // Takes the id by value, because the returned function runs long after record_time has
    // returned.
    return [id](const VaultData& d) {
      for (const Record& r : d.records) {
        if (r.id == id) return r.updated_at;
      }
      // A missing record fails the comparison with a readable value.
      return std::string("<none>");
    };
  };
  const auto binned = [](const VaultData& d) { return d.recycle_bin.at(0).deleted_at; };
  const auto r1_at = [](const char* time) {
    // Keeps the pointer, not a copy of the text, so `time` must outlive the cases, as the string
    // literals here do.
    return [time](VaultData& d) { d.records[0].updated_at = time; };
  };
  // The first record moved to the bin, deleted at `time`.
  const auto bin_r1_at = [](const char* time) {
    return [time](VaultData& d) {
      // Built before the erase, since it copies records[0]. Its purge time is still the fixed
      // 2026-01-31; when the deletion is moved to 2026-01-05T00:00:01Z, the purge must move along
      // to 30 days after that, 2026-02-04T00:00:01Z.
      RecycleBinEntry e = recycled(d.records[0], {});
      e.deleted_at = time;
      d.records.erase(d.records.begin());
      d.recycle_bin.push_back(std::move(e));
    };
  };
  // Writing the same time again leaves the record equal to its previous self, so it counts as
  // untouched and keeps kDay5 without the extra second.
  const Case cases[] = {
      {"a record left as it was", r1_at(kDay5), [](VaultData&) {}, record_time("r1"), kDay5},
      {"an edit behind the time it replaces", r1_at(kDay5), r1_at(kDay1), record_time("r1"),
       kDay5Past},
      {"an edit at the time it replaces", r1_at(kDay5), r1_at(kDay5), record_time("r1"), kDay5},
      {"an edit ahead", r1_at(kDay1), r1_at(kDay3), record_time("r1"), kDay3},
      {"a record new to the vault", [](VaultData&) {},
       [](VaultData& d) {
         d.records.push_back(record("r0", "new"));
         d.records.back().updated_at = kDay1;
       },
       record_time("r0"), kDay1},
      {"a deletion behind the edit it follows", r1_at(kDay5), bin_r1_at(kDay1), binned, kDay5Past},
      {"its purge time follows it", r1_at(kDay5), bin_r1_at(kDay1),
       [](const VaultData& d) { return d.recycle_bin.at(0).purge_at; }, "2026-02-04T00:00:01Z"},
      {"a bin entry left as it was",
       [](VaultData& d) {
         d.records[1].updated_at = kDay5;
         RecycleBinEntry e = recycled(d.records[1], {});
         // The deletion is already behind the record's own edit in the previous document. An entry
         // that was not changed must keep its time even so.
         e.deleted_at = kDay3;
         d.recycle_bin.push_back(std::move(e));
         d.records.pop_back();
       },
       [](VaultData&) {}, binned, kDay3},
      {"a record restored behind its deletion",
       [](VaultData& d) {
         RecycleBinEntry e = recycled(d.records[0], {});
         // The restore on day 3 is later than the record's last edit but behind its deletion on
         // day 5. The deletion is what it has to pass.
         e.record.updated_at = kDay1;
         e.deleted_at = kDay5;
         d.records.erase(d.records.begin());
         d.recycle_bin.push_back(std::move(e));
       },
       [](VaultData& d) {
         // Copied out before the bin is cleared, which destroys the entry.
         Record back = d.recycle_bin.at(0).record;
         back.updated_at = kDay3;
         d.recycle_bin.clear();
         d.records.push_back(std::move(back));
       },
       record_time("r1"), kDay5Past},
      {"a tombstone behind the element it deletes",
       [](VaultData& d) { d.categories[0].updated_at = kDay5; },
       [](VaultData& d) {
         d.categories.clear();
         // The new tombstone is measured against the category it names, whose last edit was on day
         // 5.
         d.sync_tombstones.push_back({"category", "c", kDay1});
       },
       [](const VaultData& d) { return d.sync_tombstones.at(0).deleted_at; }, kDay5Past},
      {"a tombstone left as it was",
       [](VaultData& d) {
         // Present in both documents and naming another id, so the change to category c must not
         // move it.
         d.sync_tombstones.push_back({"category", "old", kDay3});
       },
       [](VaultData& d) { d.categories[0].updated_at = kDay5; },
       [](const VaultData& d) { return d.sync_tombstones.at(0).deleted_at; }, kDay3},
      // Every element a merge orders by its time, on a clock behind the
      // one that set the time it replaces.
      {"a category renamed behind", [](VaultData& d) { d.categories[0].updated_at = kDay5; },
       [](VaultData& d) {
         d.categories[0].name = "B";
         d.categories[0].updated_at = kDay1;
       },
       [](const VaultData& d) { return d.categories.at(0).updated_at; }, kDay5Past},
      {"a project renamed behind",
       [](VaultData& d) {
         d.projects.push_back(Project{.id = "p", .name = "P", .updated_at = kDay5});
       },
       [](VaultData& d) {
         d.projects[0].name = "Q";
         d.projects[0].updated_at = kDay1;
       },
       [](const VaultData& d) { return d.projects.at(0).updated_at; }, kDay5Past},
      {"a template renamed behind",
       [](VaultData& d) {
         d.templates.push_back(Template{.id = "t", .name = "T", .updated_at = kDay5});
       },
       [](VaultData& d) {
         d.templates[0].name = "U";
         d.templates[0].updated_at = kDay1;
       },
       [](const VaultData& d) { return d.templates.at(0).updated_at; }, kDay5Past},
      {"a reminder changed behind", [](VaultData& d) { d.reminders[0].updated_at = kDay5; },
       [](VaultData& d) {
         d.reminders[0].remind_at = kDay3;
         d.reminders[0].updated_at = kDay1;
       },
       [](const VaultData& d) { return d.reminders.at(0).updated_at; }, kDay5Past},
      {"a draft changed behind",
       [](VaultData& d) { d.drafts.push_back(VaultDraft{.id = "dr", .updated_at = kDay5}); },
       [](VaultData& d) {
         // Drafts get no path stamps, as the device-local case above shows, but their times are
         // still moved forward.
         d.drafts[0].title = "draft";
         d.drafts[0].updated_at = kDay1;
       },
       [](const VaultData& d) { return d.drafts.at(0).updated_at; }, kDay5Past},
      {"a category left as it was", [](VaultData& d) { d.categories[0].updated_at = kDay5; },
       [](VaultData& d) { d.records[0].title = "changed"; },
       [](const VaultData& d) { return d.categories.at(0).updated_at; }, kDay5},
  };
  for (const Case& c : cases) {
    VaultData previous = with_sections();
    c.before(previous);
    VaultData current = previous;
    c.after(current);
    // Moves the times in `current` itself, which is then read back through the case's `time`.
    stamp_vault_changes(previous, current, "me");
    EXPECT_EQ(c.time(current), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmar
